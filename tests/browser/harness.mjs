// What the browser tests stand on: the real encoder binary in a temporary
// settings folder, a stand-in for the streaming site, an SRT listener run by
// Debian's FFmpeg, and Debian's Chromium driven through Playwright.

import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const FFMPEG = "/usr/bin/ffmpeg";
const CHROMIUM = "/usr/bin/chromium";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() gives something truthy; that value, or a failure
// naming what was awaited.
export async function waitFor(what, check, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Chromium as installed by Debian, headless; no browser of Playwright's own.
export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: apt-get install chromium`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Where screenshots of the page go, for a reviewer to look at.
export async function screenshot(page, name) {
  const dir = process.env.SCREENSHOT_DIR || path.resolve("screenshots");
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = srv.address();
  srv.close();
  await once(srv, "close");
  return port;
}

// A stand-in for the streaming site: answers what the test sets per path
// (an object, or a function of the request) and records every request.
export class Site {
  constructor() {
    this.answers = new Map();
    this.requests = [];
    this.server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", async () => {
        const url = new URL(req.url, "http://site");
        const r = { method: req.method, path: url.pathname, headers: req.headers, body };
        r.form = Object.fromEntries(new URLSearchParams(body));
        this.requests.push(r);
        let a = this.answers.get(url.pathname);
        if (typeof a === "function") a = a(r);
        if (!a) a = { status: 404, json: {} };
        if (a.delayMs) await sleep(a.delayMs);
        res.writeHead(a.status ?? 200, { "Content-Type": a.contentType ?? "application/json" });
        res.end(a.text ?? JSON.stringify(a.json ?? {}));
      });
    });
  }
  async start() {
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }
  answer(pathname, a) {
    this.answers.set(pathname, a);
  }
  seen(pathname) {
    return this.requests.filter((r) => r.path === pathname);
  }
  async stop() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

// The real encoder binary with a settings folder of its own (and a home
// folder of its own, which takes the backup recordings). `settings` is
// written as config.json first when given; `port` 0 lets the system choose.
export class Encoder {
  constructor({ settings, ffmpeg = FFMPEG, port = 0 } = {}) {
    this.binary = process.env.ENCODER_BINARY;
    if (!this.binary) throw new Error("ENCODER_BINARY names the encoder binary to test");
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "encoder-browser-"));
    this.dir = path.join(this.root, "settings");
    this.home = path.join(this.root, "home");
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(this.home);
    if (settings) fs.writeFileSync(path.join(this.dir, "config.json"), JSON.stringify(settings));
    this.ffmpeg = ffmpeg;
    this.port = port;
    this.console = "";
  }

  async start() {
    const args = ["-config-dir", this.dir, "-port", String(this.port), "-no-browser"];
    if (this.ffmpeg) args.push("-ffmpeg", this.ffmpeg);
    // PATH without FFmpeg, so that "-ffmpeg" decides alone.
    const env = { HOME: this.home, PATH: path.join(this.root, "nothing") };
    this.child = spawn(this.binary, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr.on("data", (c) => (this.console += c));
    this.exited = once(this.child, "exit");
    const running = path.join(this.dir, "running");
    try {
      this.address = await waitFor(
        "the encoder's running file",
        () => {
          if (this.child.exitCode !== null) throw new Error(`encoder ended: ${this.console}`);
          try {
            return fs.readFileSync(running, "utf8").trim() || null;
          } catch {
            return null;
          }
        },
        30000,
      );
    } catch (err) {
      // Nobody will stop an encoder that did not come up: end it here, so the
      // test fails instead of waiting for it.
      this.child.kill("SIGKILL");
      throw err;
    }
    this.origin = new URL(this.address).origin;
    this.token = new URL(this.address).searchParams.get("k");
    return this;
  }

  settings() {
    return JSON.parse(fs.readFileSync(path.join(this.dir, "config.json"), "utf8"));
  }

  // The encoder's own child processes (its FFmpeg runs), as the system lists
  // them under each of its threads.
  childPids() {
    const tasks = `/proc/${this.child.pid}/task`;
    let out = [];
    for (const t of fs.readdirSync(tasks)) {
      try {
        out = out.concat(fs.readFileSync(`${tasks}/${t}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number));
      } catch {
        // The thread ended meanwhile.
      }
    }
    return out;
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGINT");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
    // A build with sanitizers reports on the console.
    if (/Sanitizer|runtime error:/.test(this.console)) throw new Error(`encoder console:\n${this.console}`);
  }
}

// Debian's FFmpeg as an SRT listener that takes one stream and counts its
// frames; it plays the ingest that the site hands out. `port` lets a new
// listener take the place of one that was stopped.
export class SrtListener {
  async start(port) {
    this.port = port ?? (await freePort());
    this.url = `srt://127.0.0.1:${this.port}`;
    this.log = "";
    this.child = spawn(
      FFMPEG,
      ["-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-f", "mpegts",
        "-i", `${this.url}?mode=listener`, "-f", "null", "-"],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    this.child.stdout.on("data", (c) => (this.log += c));
    this.child.stderr.on("data", (c) => (this.log += c));
    this.exited = once(this.child, "exit");
    return this;
  }
  framesReceived() {
    const m = [...this.log.matchAll(/^frame=(\d+)/gm)];
    return m.length ? Number(m[m.length - 1][1]) : 0;
  }
  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}
