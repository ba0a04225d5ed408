// The page during a show: the strip at the top, the tab's title and icon, the
// health panel, an outage and the way back, and the question before Stop;
// then stored sources that are not connected, and a run without sound.
// Against the real encoder, a stand-in site, Debian's FFmpeg and an SRT
// listener that plays the site's ingest.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Encoder, Site, SrtListener, launchBrowser, screenshot, waitFor } from "./harness.mjs";

let browser, site, listener, encoder, page, policy;
const requests = []; // the path of every request the page made

before(async () => {
  [browser, site, listener] = await Promise.all([launchBrowser(), new Site().start(), new SrtListener().start()]);
  site.answer("/api/encoder/config", {
    json: { name: "Studio", usable: true, srt: listener.url, watch: "http://watch.example.com/s/1" },
  });
  site.answer("/api/encoder/status", (r) =>
    r.form.status.startsWith("Live") ? { json: { live: true, kbps: 2500, viewers: 3 } } : { json: { live: false } },
  );
  encoder = await new Encoder({
    settings: { server: site.url, token: "tok-1", name: "Studio", cam: "test", mic: "test" },
  }).start();
  page = await browser.newPage();
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  // What the page's security policy blocks (a script, a style, a picture).
  await page.addInitScript(() => {
    window.blocked = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.blocked.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const answer = await page.goto(encoder.address);
  policy = answer.headers()["content-security-policy"];
  await page.locator("#paired").waitFor();
});

after(async () => {
  await browser?.close();
  await encoder?.stop();
  await listener?.stop();
  await site?.stop();
});

const text = (id) => page.locator(`#${id}`).textContent();
const visible = (id) => page.locator(`#${id}`).isVisible();
const strip = () => page.locator("#onair").evaluate((e) => [e.className, e.querySelector("#state").textContent]);
const background = (id) => page.locator(`#${id}`).evaluate((e) => getComputedStyle(e).backgroundColor);
const icon = () => page.locator("#icon").getAttribute("href");
const stops = () => requests.filter((p) => p === "/api/stop").length;
// Waits until the strip shows `word`.
const until = (word, limitMs = 20000) =>
  waitFor(`the strip saying ${word}`, async () => (await strip())[1] === word, limitMs);
// Waits until the text of `id` is other than it is now: it counts.
async function counting(id, limitMs = 5000) {
  const first = await text(id);
  await waitFor(`#${id} moving on from ${first}`, async () => (await text(id)) !== first, limitMs);
}

test("idle, then checking: the strip, the tab's title and its icon; stop checking asks nothing", async () => {
  assert.deepEqual(await strip(), ["idle", "OFFLINE"]);
  assert.equal(await page.title(), "Encoder");
  assert.match(await icon(), /^data:image\/svg\+xml,/);
  assert.equal(await visible("liveclock"), false);
  assert.equal(await visible("health"), false);
  assert.equal(await visible("reconnect"), false);
  await screenshot(page, "idle");

  await page.click("#check");
  await until("PREVIEW");
  assert.equal(await page.title(), "PREVIEW – Encoder");
  assert.equal(await background("onair"), "rgb(31, 95, 191)");
  assert.match(await icon(), /%231f5fbf/);
  // The meter with its scale in dB, the level in words beside it.
  assert.deepEqual(await page.locator("#scale span").allTextContents(), ["−60", "−40", "−20", "−10", "−6", "0 dB"]);
  await waitFor("the test tone's level", async () => /^−\d+ dB$/.test(await text("leveltext")));
  await page.locator("#peak").waitFor();
  assert.equal(await visible("nosound"), false);
  assert.equal(await visible("health"), false);
  await page.locator("#pic").waitFor();
  await screenshot(page, "checking");
  // The page, its picture, its drawn icon and its meter live within its own
  // security policy.
  assert.match(policy, /^default-src 'self'; script-src 'sha256-[^']+'; style-src 'sha256-[^']+'; img-src 'self' data:;/);
  await waitFor("the picture drawn", () => page.locator("#pic").evaluate((i) => i.complete && i.naturalWidth > 0));
  assert.deepEqual(await page.evaluate(() => window.blocked), []);

  const before = stops();
  await page.click("#check");
  await until("OFFLINE");
  assert.equal(await visible("confirm"), false);
  assert.equal(stops(), before + 1);
  assert.equal(await page.title(), "Encoder");
  assert.equal(await visible("peak"), false);
  assert.equal(await text("leveltext"), "");
});

test("live: the strip, the title and the health panel; an outage and the way back", async () => {
  await page.click("#go");
  await until("LIVE");
  assert.equal(await text("status"), "You are live.");
  assert.equal(await page.locator("#onair").getAttribute("class"), "live");
  assert.equal(await background("onair"), "rgb(198, 40, 40)");
  assert.match(await page.title(), /^● LIVE \d+:\d\d$/);
  assert.match(await icon(), /%23d32f2f/);
  assert.match(await text("liveclock"), /^\d+:\d\d$/);
  await counting("liveclock");
  assert.equal(await page.title(), `● LIVE ${await text("liveclock")}`);
  // The figures as labelled numbers: the site's come with its next answer.
  assert.equal(await visible("health"), true);
  await waitFor("the site's figures", async () => (await text("hsite")) === "Live", 15000);
  assert.equal(await text("hkbps"), "2500");
  assert.equal(await text("hviewers"), "3");
  await waitFor("a frame rate", async () => Number(await text("hfps")) > 0);
  assert.match(await text("hdropped"), /^\d+$/);
  assert.match(await page.locator("#health").getAttribute("class"), /^panel (good|warn)$/);
  // The encoder sends SRT itself: the connection's figures, every second.
  await waitFor("the network's figures", async () => await visible("network"), 15000);
  assert.match(await page.locator("#network").textContent(), /Round trip/);
  assert.equal(await visible("outages"), false);
  assert.equal(await visible("reconnect"), false);
  // The backup file as it is written: the REC mark with its name, size and length.
  const rec = await waitFor("the backup file growing", async () => {
    const m = /^(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.ts) · ([\d.]+) (KB|MB) · (\d+:\d\d)$/.exec(await text("recwhat"));
    return m && Number(m[2]) > 0 ? m : null;
  }, 15000);
  assert.equal(await visible("rec"), true);
  assert.equal(await visible("recproblem"), false);
  assert.equal(await visible("saved"), false);
  await screenshot(page, "live");
  await screenshot(page, "live-rec");

  // The ingest goes away: the relay loses the site and the encoder keeps trying.
  const port = listener.port;
  await listener.stop();
  await until("RECONNECTING…", 40000);
  assert.equal(await page.title(), "RECONNECTING… – Encoder");
  assert.equal(await background("onair"), "rgb(242, 169, 0)");
  assert.match(await icon(), /%23f2a900/);
  assert.equal(await visible("reconnect"), true);
  const reason = await text("why");
  assert.ok(reason.length > 0, "a reason");
  assert.equal(reason, await text("status"));
  assert.equal(await text("goeson"), "The recording goes on.");
  assert.equal(await visible("goeson"), true);
  // The capture goes on beside the lost relay: so does its file.
  assert.equal(await visible("rec"), true);
  assert.match(await text("recwhat"), new RegExp(`^${rec[1].replace(/\./g, "\\.")} · `));
  assert.match(await text("offair"), /^\d+:\d\d$/);
  await counting("offair");
  assert.equal(await visible("outages"), true);
  assert.equal(await page.locator("#health").getAttribute("class"), "panel bad");
  // The show's clock goes on through the outage.
  assert.equal(await visible("liveclock"), true);
  assert.equal(await visible("badge"), false);
  await screenshot(page, "reconnecting");
  // The failed tries and the countdown to the next, from the encoder's own
  // pauses between tries.
  const next = await waitFor("the next try counted down", async () => {
    const m = /^Next try in (\d+) s · try (\d+)$/.exec(await text("retry"));
    return m && (await visible("retry")) ? m : null;
  }, 40000);
  assert.ok(Number(next[1]) >= 1 && Number(next[1]) <= 10, next[0]);
  assert.ok(Number(next[2]) >= 2, next[0]);
  await screenshot(page, "reconnecting-countdown");

  // The ingest is back on the same port: live again, with the outage counted apart.
  listener = await new SrtListener().start(port);
  await until("LIVE", 40000);
  assert.equal(await visible("reconnect"), false);
  assert.match(await text("outages"), /^Outages \d+:\d\d$/);
  assert.notEqual(await text("outages"), "Outages 0:00");
  assert.match(await page.title(), /^● LIVE \d+:\d\d$/);
  await waitFor("frames at the new listener", () => listener.framesReceived() > 0, 20000);
});

test("Stop while live asks once, on the page", async () => {
  if ((await strip())[1] !== "LIVE") {
    await page.click("#go");
    await until("LIVE");
  }
  const before = stops();
  await page.click("#go");
  await page.locator("#confirm").waitFor();
  assert.equal(await text("confirmq"), "End the live show?");
  assert.equal(await text("keep"), "Keep streaming");
  assert.equal(await text("end"), "Stop");
  assert.equal(await page.evaluate(() => document.activeElement.id), "keep");
  // A second press of the button asks nothing more and sends nothing.
  await page.click("#go");
  assert.equal(await page.locator("#confirm").count(), 1);
  await screenshot(page, "stop-question");

  // "Keep streaming": the question goes, the show goes on.
  await page.click("#keep");
  assert.equal(await visible("confirm"), false);
  await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  assert.equal((await strip())[1], "LIVE");
  assert.equal(stops(), before);

  // Escape is "Keep streaming" too.
  await page.click("#go");
  await page.locator("#confirm").waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await visible("confirm"), false);
  assert.equal(stops(), before);

  // "Stop" ends the show.
  await page.click("#go");
  await page.click("#end");
  await until("OFFLINE");
  assert.equal(stops(), before + 1);
  assert.equal(await visible("confirm"), false);
  assert.equal(await text("go"), "Go Live");
  assert.equal(await page.title(), "Encoder");
  assert.equal(await visible("health"), false);
  assert.equal(await visible("liveclock"), false);
  assert.match(await text("lastshow"), /^Last show \d+:\d\d(, outages \d+:\d\d)?$/);
  // The backup file finished with the show: where it is, how long and how large.
  assert.equal(await visible("rec"), false);
  const saved = await waitFor("the saved file", async () =>
    /^Saved (\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.ts) \(((\d+ min )?\d+ s|\d+ min), [\d.]+ (KB|MB)\) in (.+)$/.exec(await text("saved")));
  assert.equal(saved[5], path.join(encoder.home, "Videos", "brenvola"));
  assert.ok(fs.statSync(path.join(saved[5], saved[1])).size > 0);
  await screenshot(page, "stopped");
});

test("the page asks for no icon", async (t) => {
  // The browser asks for an icon on its own, unseen by the page's request
  // events: the encoder's page is served here, where every request is seen.
  const res = await fetch(encoder.address);
  assert.equal(res.status, 200);
  const html = await res.text();
  const host = await new Site().start();
  t.after(() => host.stop());
  host.answer("/", { contentType: "text/html; charset=utf-8", text: html });
  host.answer("/api/state", { json: await page.evaluate(() => st) });
  const p = await browser.newPage();
  t.after(() => p.close());
  await p.goto(`${host.url}/?k=${encoder.token}`);
  await p.locator("#paired").waitFor();
  // The browser asks for its icon once the page has loaded; three polls later
  // it has long asked, if it would.
  await waitFor("three polls", () => host.seen("/api/state").length >= 3);
  assert.deepEqual(host.seen("/favicon.ico").map((r) => r.path), []);
  assert.deepEqual([...new Set(host.requests.map((r) => r.path))].sort(), ["/", "/api/state"]);
  assert.equal(await p.title(), "Encoder");
});

test("stored sources that are not connected, and a run without sound", async (t) => {
  const other = await new Encoder({
    settings: { server: site.url, token: "tok-1", name: "Studio", cam: "/dev/video7", mic: "hw:CARD=Gone,DEV=0" },
  }).start();
  t.after(() => other.stop());
  const p = await browser.newPage();
  t.after(() => p.close());
  const own = (id) => p.locator(`#${id}`);
  await p.goto(other.address);
  await own("paired").waitFor();

  assert.equal(await own("camgone").textContent(), 'Your camera "/dev/video7" is not connected; choose another.');
  assert.equal(await own("micgone").textContent(), 'Your microphone "hw:CARD=Gone,DEV=0" is not connected; choose another.');
  // Without a camera of its own, the encoder lists the test picture alone:
  // the page says why on this platform and what to do.
  const s = await p.evaluate(() => st);
  const cameras = s.devices.video.filter((d) => d.id !== "test");
  if (cameras.length === 0) {
    assert.match(await own("nocam").textContent(), /^No camera found\. /);
    if (s.platform === "linux") assert.match(await own("nocam").textContent(), /add it to the video group \(and to audio for sound\)/);
  } else {
    assert.equal(await own("nocam").isVisible(), false);
  }
  await screenshot(p, "sources-missing");

  // Neither list falls on another entry, a test source or "No sound": each
  // asks, and the encoder refuses the sources it does not list.
  const chosen = (id) => own(id).evaluate((e) => [e.value, e.options[e.selectedIndex].textContent]);
  assert.deepEqual(await chosen("cam"), ["/dev/video7", "Choose a camera"]);
  assert.deepEqual(await chosen("mic"), ["hw:CARD=Gone,DEV=0", "Choose a microphone"]);
  await p.click("#check");
  await waitFor("the camera refused", async () => (await own("status").textContent()) === "Choose a camera.");
  await p.selectOption("#cam", "test");
  await p.click("#check");
  await waitFor("the microphone refused", async () => (await own("status").textContent()) === "Choose a microphone.");
  assert.equal(await own("state").textContent(), "OFFLINE");
  assert.deepEqual([other.settings().cam, other.settings().mic], ["/dev/video7", "hw:CARD=Gone,DEV=0"]);

  // "No sound" chosen: the meter's place says so, before and during the run.
  await p.selectOption("#mic", "");
  assert.equal(await own("nosound").isVisible(), true);
  assert.equal(await own("levels").isVisible(), false);
  assert.match(await own("nosound").textContent(), /^No sound /);
  await p.click("#check");
  await waitFor("the preview", async () => (await own("state").textContent()) === "PREVIEW", 20000);
  await own("pic").waitFor();
  assert.equal(await own("nosound").isVisible(), true);
  assert.equal(await own("levels").isVisible(), false);
  assert.equal(await own("clip").isVisible(), false);
  // The choices were stored with the start: nothing is missing any more.
  await waitFor("the notices gone", async () => !(await own("camgone").isVisible()) && !(await own("micgone").isVisible()));
  await screenshot(p, "no-sound");
  await p.click("#check");
  await waitFor("the idle page", async () => (await own("state").textContent()) === "OFFLINE");
  assert.equal(await own("nosound").isVisible(), true);
});

test("a backup that fills its disk is told on the page while the show goes on", async (t) => {
  // A small filesystem of its own over the backup folder (needs the right to
  // mount; skipped without it).
  const dir = path.join(encoder.home, "Videos", "brenvola");
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=256k", "tmpfs", dir], { stdio: "pipe" });
  } catch (err) {
    t.skip(`no small filesystem can be mounted here: ${err.message.split("\n")[0]}`);
    return;
  }
  try {
    // The listener takes one show: a new one at the same address.
    const port = listener.port;
    await listener.stop();
    listener = await new SrtListener().start(port);
    await page.click("#go");
    await until("LIVE");
    await waitFor("the backup's problem on the page", async () => await visible("recproblem"), 30000);
    assert.match(await text("recproblem"), /^The backup (stopped|file cannot be made): no space left on device/);
    assert.equal((await strip())[1], "LIVE");
    await screenshot(page, "backup-disk-full");
    assert.match(encoder.console, /no space left on device/);
  } finally {
    if ((await strip())[1] === "LIVE") {
      await page.click("#go");
      await page.click("#end");
      await until("OFFLINE");
    }
    execFileSync("umount", [dir]);
  }
});
