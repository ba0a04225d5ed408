// A live page whose encoder stops answering: held still, then killed, then
// replaced by a new encoder on the same port; against the real encoder, a
// stand-in site, Debian's FFmpeg and an SRT listener.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Encoder, Site, SrtListener, launchBrowser, screenshot, waitFor } from "./harness.mjs";

const notAnswering = "The encoder is not answering. If it has stopped, start it again; it opens its own page.";
const refused =
  "This page belongs to an encoder that is no longer running. Start the encoder again; it opens its own page.";

let browser, site, listener;
const stray = new Set(); // FFmpeg runs left behind by a killed encoder

before(async () => {
  [browser, site, listener] = await Promise.all([launchBrowser(), new Site().start(), new SrtListener().start()]);
  site.answer("/api/encoder/config", { json: { name: "Studio", usable: true, srt: listener.url } });
  site.answer("/api/encoder/status", { json: { live: false } });
});

after(async () => {
  for (const pid of stray) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
  await browser?.close();
  await listener?.stop();
  await site?.stop();
});

test("a live page whose encoder ends says so, and keeps asking", async (t) => {
  const settings = { server: site.url, token: "tok-1", name: "Studio", cam: "test", mic: "test" };
  const first = await new Encoder({ settings }).start();
  t.after(() => first.stop());
  const page = await browser.newPage();
  const text = (id) => page.locator(`#${id}`).textContent();
  const visible = (id) => page.locator(`#${id}`).isVisible();
  const disabled = (id) => page.locator(`#${id}`).isDisabled();
  const actions = ["go", "check", "rescan", "unpair"];
  const live = async () => (await text("status")) === "You are live.";

  await page.goto(first.address);
  await page.locator("#paired").waitFor();
  await page.click("#go");
  await waitFor("the live sentence", live, 20000);
  assert.equal(await visible("badge"), true);

  // An encoder that is held still answers nothing: its page says so, with
  // no badge and no action to press.
  process.kill(first.child.pid, "SIGSTOP");
  try {
    await waitFor("the not-answering sentence", async () => (await text("status")) === notAnswering, 30000);
    assert.equal(await visible("badge"), false);
    for (const id of actions) assert.equal(await disabled(id), true, `${id} disabled`);
    assert.equal(await page.locator("#status").evaluate((e) => getComputedStyle(e).color), "rgb(179, 38, 30)");
    await screenshot(page, "not-answering");
  } finally {
    process.kill(first.child.pid, "SIGCONT");
  }
  // The encoder sends the stream itself, so while it was held still its
  // connection went quiet for longer than the listener waits for a peer;
  // the listener takes one connection: a new one at the same address.
  const listenerPort = listener.port;
  await listener.stop();
  listener = await new SrtListener().start(listenerPort);

  // Once it answers again, the page draws the run as before.
  await waitFor("the live sentence again", live, 30000);
  assert.equal(await visible("badge"), true);
  assert.equal(await text("go"), "Stop");
  assert.equal(await disabled("go"), false);
  assert.equal(await disabled("unpair"), false);

  // Killed: nothing answers on its port any more.
  for (const pid of first.childPids()) stray.add(pid);
  first.child.kill("SIGKILL");
  await first.exited;
  await waitFor("the not-answering sentence", async () => (await text("status")) === notAnswering, 15000);
  assert.equal(await visible("badge"), false);
  for (const id of actions) assert.equal(await disabled(id), true, `${id} disabled`);

  // A new encoder on the same port refuses this page's token: the page
  // tells the user how to reach the new one.
  const port = Number(new URL(first.address).port);
  const second = await new Encoder({ settings, port }).start();
  t.after(() => second.stop());
  assert.equal(Number(new URL(second.address).port), port, "the new encoder took the same port");
  await waitFor("the refused sentence", async () => (await text("status")) === refused, 15000);
  assert.equal(await visible("badge"), false);
  for (const id of actions) assert.equal(await disabled(id), true, `${id} disabled`);
  await screenshot(page, "refused-page");
  await page.close();
});
