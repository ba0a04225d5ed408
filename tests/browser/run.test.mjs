// Runs from the page: checking picture and sound, going live to an SRT
// listener that the site hands out, a run that fails, and looking for cameras
// again; against the real encoder, a stand-in site and Debian's FFmpeg.

import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { Encoder, Site, SrtListener, freePort, launchBrowser, screenshot, waitFor } from "./harness.mjs";

let browser, site, encoder, page;

before(async () => {
  [browser, site] = await Promise.all([launchBrowser(), new Site().start()]);
  site.answer("/api/encoder/status", { json: { live: false, kbps: 0, viewers: 0 } });
  site.answer("/api/encoder/config", { json: { usable: false, message: "Not set up yet" } });
  encoder = await new Encoder({
    settings: { server: site.url, token: "tok-1", name: "Studio", cam: "test", mic: "test" },
  }).start();
  page = await browser.newPage();
  await page.goto(encoder.address);
  await page.locator("#paired").waitFor();
});

after(async () => {
  await browser?.close();
  await encoder?.stop();
  await site?.stop();
});

beforeEach(async () => {
  await waitFor("an idle page", async () => (await text("status")) === "Ready." || (await text("go")) === "Go Live");
});

const text = (id) => page.locator(`#${id}`).textContent();
const visible = (id) => page.locator(`#${id}`).isVisible();
const disabled = (id) => page.locator(`#${id}`).isDisabled();
const barWidth = () => page.locator("#bar").evaluate((b) => parseFloat(b.style.width) || 0);
const colour = (id) => page.locator(`#${id}`).evaluate((e) => getComputedStyle(e).backgroundColor);
const choices = ["cam", "mic", "quality", "backup", "extra", "adapt"];

// Every distinct status line drawn from now on, in order.
async function watchStatus() {
  await page.evaluate(() => {
    window.seen = [];
    const note = () => {
      const t = document.getElementById("status").textContent;
      if (window.seen[window.seen.length - 1] !== t) window.seen.push(t);
    };
    note();
    new MutationObserver(note).observe(document.getElementById("status"), { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.seen);
}

test("checking picture and sound", async () => {
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/start"));
  await page.click("#check");
  assert.equal((await posted).postData(), "mode=preview&cam=test&mic=test&quality=standard&backup=1&extra=0&adapt=1");

  await waitFor("the checking sentence", async () => (await text("status")) === "Checking. Nothing is being sent.");
  await page.locator("#pic").waitFor();
  await waitFor("a decoded picture", () => page.locator("#pic").evaluate((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await visible("nopic"), false);
  await waitFor("the meter moving", async () => (await barWidth()) > 0);
  assert.equal(await text("check"), "Stop checking");
  for (const id of [...choices, "rescan"]) assert.equal(await disabled(id), true, `${id} disabled`);
  assert.equal(await disabled("go"), false);
  assert.equal(await visible("badge"), false);
  await screenshot(page, "previewing");

  await page.click("#check");
  await page.locator("#nopic").waitFor();
  assert.equal(await visible("pic"), false);
  assert.equal(await text("check"), "Check picture and sound");
  assert.equal(await barWidth(), 0);
  for (const id of [...choices, "rescan"]) assert.equal(await disabled(id), false, `${id} enabled`);
});

test("going live to the site's SRT listener", async (t) => {
  const listener = await new SrtListener().start();
  t.after(() => listener.stop());
  site.answer("/api/encoder/config", {
    json: { name: "Studio", usable: true, srt: listener.url, watch: "http://watch.example.com/s/1" },
  });
  site.answer("/api/encoder/status", (r) =>
    r.form.status.startsWith("Live") ? { json: { live: true, kbps: 2500, viewers: 3 } } : { json: { live: false } },
  );

  const seen = await watchStatus();
  await page.click("#go");
  // The site's figures stand in the health panel, the clock in the strip.
  await waitFor("the live sentence", async () => (await text("status")) === "You are live.", 20000);
  await waitFor("the site's figures", async () => (await text("hkbps")) === "2500" && (await text("hviewers")) === "3", 20000);
  assert.equal(await text("hsite"), "Live");
  assert.match(await text("liveclock"), /^0:\d\d$/);
  const lines = await seen();
  assert.equal(lines[1], "Connecting.", lines.join(" | "));
  assert.ok(lines.includes("You are live."), lines.join(" | "));

  assert.equal(await visible("badge"), true);
  assert.equal(await text("go"), "Stop");
  assert.equal(await colour("go"), "rgb(179, 38, 30)");
  assert.equal(await disabled("check"), true);
  assert.equal(await text("watch"), "Your page: http://watch.example.com/s/1.");
  assert.ok(listener.framesReceived() > 0 || (await waitFor("frames at the listener", () => listener.framesReceived() > 0)));
  await screenshot(page, "live");

  // Stop asks first.
  await page.click("#go");
  await page.click("#end");
  await waitFor("the idle page", async () => (await text("go")) === "Go Live");
  assert.equal(await visible("badge"), false);
  assert.equal(await colour("go"), "rgb(27, 127, 75)");
  assert.equal(await text("status"), "Ready.");
});

test("a run that fails shows its sentence in red", async () => {
  const nobody = await freePort();
  // An RTMP ingest where nothing listens: FFmpeg cannot connect.
  site.answer("/api/encoder/config", {
    json: { name: "Studio", usable: true, rtmp_url: `rtmp://127.0.0.1:${nobody}/live`, rtmp_key: "k1" },
  });
  await page.click("#go");
  await waitFor("a fault in the status line", () => page.locator("#status.fault").isVisible(), 30000);
  const sentence = await text("status");
  assert.ok(sentence.length > 0 && sentence !== "Connecting.", sentence);
  assert.equal(await page.locator("#status").evaluate((e) => getComputedStyle(e).color), "rgb(179, 38, 30)");
  assert.equal(await visible("badge"), false);
  await screenshot(page, "failed");

  await page.click("#go");
  await page.click("#end");
  await waitFor("the idle page", async () => (await text("go")) === "Go Live");
});

test("a refused action's sentence outlasts the polls until the next action", async () => {
  const idle = await text("status");
  // A camera that went away after the lists were filled.
  await page.locator("#cam").evaluate((list) => {
    list.add(new Option("Unplugged camera", "gone"));
    list.value = "gone";
  });
  await page.click("#go");
  await waitFor("the refusal", async () => (await text("status")) === "Choose a camera.");
  const polled = page.waitForResponse((r) => r.url().endsWith("/api/state"));
  await new Promise((r) => setTimeout(r, 3000));
  await polled;
  assert.equal(await text("status"), "Choose a camera.");
  assert.equal(await page.locator("#status").evaluate((e) => getComputedStyle(e).color), "rgb(179, 38, 30)");
  assert.equal(await disabled("go"), false);

  // The next action replaces it (looking again also drops the stale entry).
  const rescanned = page.waitForResponse((r) => r.url().endsWith("/api/rescan"));
  await page.click("#rescan");
  assert.equal((await rescanned).status(), 200);
  await waitFor("the idle sentence", async () => (await text("status")) === idle);
  assert.equal(await page.locator("#cam").inputValue(), "test");
});

test("looking for cameras again refills the lists", async () => {
  // An unsent change survives the polls ...
  await page.selectOption("#mic", "");
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.locator("#mic").inputValue(), "");
  // ... until the lists are filled anew from the stored choices.
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/rescan"));
  await page.click("#rescan");
  assert.equal((await answered).status(), 200);
  await waitFor("the stored sound input selected again", async () => (await page.locator("#mic").inputValue()) === "test");
  const cams = await page.locator("#cam option").evaluateAll((os) => os.map((o) => o.value));
  assert.equal(cams.at(-1), "test");
});
