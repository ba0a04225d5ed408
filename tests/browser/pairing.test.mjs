// The pairing panel and the paired panel, drawn by the page from the real
// encoder, which pairs with a stand-in site.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { Encoder, Site, launchBrowser, screenshot, waitFor } from "./harness.mjs";

let browser, site;

before(async () => {
  [browser, site] = await Promise.all([launchBrowser(), new Site().start()]);
  site.answer("/api/encoder/pair", (r) =>
    r.form.code === "123456"
      ? { json: { token: "tok-1", name: "Studio" } }
      : { status: 403, json: { error: "that code is not valid" } },
  );
  site.answer("/api/encoder/config", {
    json: { name: "Studio A & B", usable: false, message: "Not live yet", watch: "http://watch.example.com/s/7" },
  });
  site.answer("/api/encoder/status", { json: { live: false, kbps: 0, viewers: 0 } });
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

const visible = (page, id) => page.locator(`#${id}`).isVisible();
const text = (page, id) => page.locator(`#${id}`).textContent();

test("pairing: a refused code, then a good one, then disconnecting", async (t) => {
  const encoder = await new Encoder().start();
  t.after(() => encoder.stop());
  const page = await browser.newPage();

  // Both panels stay hidden until the first state is drawn.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/state", async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(encoder.address);
  assert.equal(await visible(page, "nopair"), false);
  assert.equal(await visible(page, "paired"), false);
  release();
  await page.unroute("**/api/state", { behavior: "wait" });

  await page.locator("#nopair").waitFor();
  assert.equal(await visible(page, "paired"), false);
  assert.equal(await page.locator("#server").getAttribute("placeholder"), "stream.example.com");
  assert.equal(await page.locator("#code").getAttribute("maxlength"), "6");

  // The page shows the sentences of the encoder's refusals.
  const cases = [
    ["   ", "123456", "Enter the address of your streaming site."],
    ["ftp://stream.example.com", "123456", "That address does not look right. Example: stream.example.com."],
    [site.url, "654321", "That code is not valid."],
    // Without "http://", https is tried; the site answers only over http.
    [site.url.replace("http://", ""), "123456",
      "The site could not be reached over https. If the site uses http, type http:// in front of the address."],
  ];
  for (const [server, code, want] of cases) {
    await page.fill("#server", server);
    await page.fill("#code", code);
    await page.click("#pair");
    await waitFor(`pairing error "${want}"`, async () => (await text(page, "pairerr")) === want);
    assert.equal(await visible(page, "nopair"), true);
    // A refused code stays, to be corrected.
    assert.equal(await page.locator("#code").inputValue(), code);
  }
  await screenshot(page, "pairing-refused");

  await page.fill("#server", site.url.replace("http://", "HTTP://") + "/dashboard?x=1");
  await page.fill("#code", "123456");
  await page.click("#pair");
  await page.locator("#paired").waitFor();
  assert.equal(await visible(page, "nopair"), false);
  assert.equal(await text(page, "pairerr"), "");
  // The code served its one pairing: the field is empty.
  assert.equal(await page.locator("#code").inputValue(), "");
  // The site's configuration gave the name and the watch address.
  assert.equal(await text(page, "name"), "Studio A & B");
  // The site on this computer is reached over plain http: the scheme is
  // shown, without the warning for a site elsewhere.
  assert.equal(await text(page, "sub"), `Connected to ${site.url}`);
  assert.equal(await visible(page, "plainsite"), false);
  assert.equal(await text(page, "watch"), "Your page: http://watch.example.com/s/7.");
  assert.equal(await text(page, "status"), "Ready.");
  assert.equal(encoder.settings().token, "tok-1");
  assert.equal(site.seen("/api/encoder/pair").at(-1).form.code, "123456");

  // The lists hold the fixed test entries, the stored choices selected.
  const camOptions = await page.locator("#cam option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.equal(camOptions.at(-1)[0], "test");
  const micValues = await page.locator("#mic option").evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(micValues.slice(-2), ["test", ""]);
  assert.equal(await page.locator("#quality").inputValue(), "standard");
  assert.equal(await page.locator("#backup").isChecked(), true);
  assert.equal(await page.locator("#extra").isChecked(), false);
  // The videos folder of the platform, in the encoder's home folder.
  const videos = process.platform === "darwin" ? "Movies" : "Videos";
  assert.equal(await text(page, "backupdir"), `(${path.join(encoder.home, videos, "brenvola")})`);
  assert.equal(await visible(page, "noffmpeg"), false);
  assert.equal(await visible(page, "viartmp"), false);
  assert.equal(await visible(page, "nopic"), true);
  assert.equal(await visible(page, "pic"), false);
  assert.equal(await visible(page, "badge"), false);
  assert.equal(await text(page, "go"), "Go Live");
  await screenshot(page, "paired-idle");

  // Disconnecting asks first; declining keeps the pairing.
  const questions = [];
  page.once("dialog", (d) => {
    questions.push(d.message());
    d.dismiss();
  });
  await page.click("#unpair");
  await waitFor("the first question", () => questions.length === 1);
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(await visible(page, "paired"), true);

  page.once("dialog", (d) => {
    questions.push(d.message());
    d.accept();
  });
  await page.click("#unpair");
  await page.locator("#nopair").waitFor();
  assert.deepEqual(questions, ["Disconnect this encoder from Studio A & B?", "Disconnect this encoder from Studio A & B?"]);
  assert.equal(encoder.settings().token, "");
  await page.close();
});

test("Connect works once per press, and Enter connects", async (t) => {
  // A site that takes its time to answer a pairing.
  const slow = await new Site().start();
  t.after(() => slow.stop());
  slow.answer("/api/encoder/pair", (r) =>
    r.form.code === "123456"
      ? { delayMs: 1500, json: { token: "tok-2", name: "Slow" } }
      : { delayMs: 1500, status: 403, json: { error: "that code is not valid" } },
  );
  const encoder = await new Encoder().start();
  t.after(() => encoder.stop());
  const page = await browser.newPage();
  await page.goto(encoder.address);
  await page.locator("#nopair").waitFor();
  const pairs = () => slow.seen("/api/encoder/pair").length;

  // A double click while the site thinks: one request, the button shows
  // that it works and takes no second press.
  await page.fill("#server", slow.url);
  await page.fill("#code", "654321");
  await page.dblclick("#pair");
  assert.equal(await page.locator("#pair").isDisabled(), true);
  assert.equal(await text(page, "pairwait"), "Connecting to your streaming site…");
  assert.equal(await visible(page, "pairwait"), true);
  await waitFor("the refusal", async () => (await text(page, "pairerr")) === "That code is not valid.");
  assert.equal(pairs(), 1);
  assert.equal(await page.locator("#pair").isDisabled(), false);
  assert.equal(await visible(page, "pairwait"), false);

  // Enter in either field connects, once.
  await page.press("#server", "Enter");
  await waitFor("a second request", () => pairs() === 2);
  await page.press("#code", "Enter");
  await waitFor("the refusal again", async () => (await text(page, "pairerr")) === "That code is not valid.");
  assert.equal(pairs(), 2);
  await page.fill("#code", "123456");
  await page.press("#code", "Enter");
  await page.locator("#paired").waitFor();
  assert.equal(pairs(), 3);
  assert.equal(encoder.settings().token, "tok-2");
  await page.close();
});
