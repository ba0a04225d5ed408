// How the page draws States it is given: the encoder serves the page, and the
// test answers the page's requests itself, so that any State can be drawn.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Encoder, launchBrowser, waitFor } from "./harness.mjs";

let browser, encoder, page;
let state;       // what the next poll gets
let failPoll;    // when set, answers the polls instead: a route handler

const notAnswering = "The encoder is not answering. If it has stopped, start it again; it opens its own page.";
const refused =
  "This page belongs to an encoder that is no longer running. Start the encoder again; it opens its own page.";

const devices = {
  video: [
    { id: "0x1", name: "FaceTime HD Camera" },
    { id: "0x2", name: "USB Camera" },
    { id: "test", name: "Test picture" },
  ],
  audio: [
    { id: "m1", name: "MacBook Microphone" },
    { id: "test", name: "Test tone" },
    { id: "", name: "No sound" },
  ],
};
const base = {
  version: "1.7.2", paired: true, name: "Studio", server: "https://stream.example.com", watch: "",
  ffmpeg: true, transport: "SRT", devices, cam: "0x2", mic: "", quality: "high", backup: false, extra: true,
  backup_dir: "/Users/me/Movies/brenvola", mode: "idle", phase: "", message: "", fps: 0, kbps: 0, dropped: 0,
  uptime: 0, level: -90, has_frame: false, viewers: 0, server_live: false, platform: "darwin",
};

before(async () => {
  [browser, encoder] = await Promise.all([launchBrowser(), new Encoder({ ffmpeg: "" }).start()]);
  page = await browser.newPage();
  await page.route("**/api/state", (route) => (failPoll ? failPoll(route) : route.fulfill({ json: state })));
});

after(async () => {
  await browser?.close();
  await encoder?.stop();
});

const text = (id) => page.locator(`#${id}`).textContent();
const visible = (id) => page.locator(`#${id}`).isVisible();
const disabled = (id) => page.locator(`#${id}`).isDisabled();
// Answers `s` to the next poll, asks for one at once and waits until it is drawn.
async function show(s) {
  state = s;
  await page.evaluate(() => refresh());
  await page.waitForFunction((want) => JSON.stringify(st) === want, JSON.stringify(s));
}

test("first draw fills the choices once; polls keep what the user picked", async () => {
  state = { ...base, cam: "gone", name: "", server: "https://stream.example.com:8443" };
  await page.goto(encoder.address);
  await page.locator("#paired").waitFor();
  assert.equal(await text("name"), "Encoder");
  assert.equal(await text("sub"), "Connected to stream.example.com:8443");
  // A camera that is no longer listed: the first one is selected.
  assert.equal(await page.locator("#cam").inputValue(), "0x1");
  assert.equal(await page.locator("#mic").inputValue(), "");
  assert.equal(await page.locator("#quality").inputValue(), "high");
  assert.equal(await page.locator("#backup").isChecked(), false);
  assert.equal(await page.locator("#extra").isChecked(), true);
  assert.equal(await text("backupdir"), "(/Users/me/Movies/brenvola)");
  assert.equal(await text("watch"), "");

  await page.selectOption("#cam", "test");
  await page.check("#backup");
  await show({ ...base, cam: "0x1", watch: "https://stream.example.com/w/9", server: "http://10.0.0.5" });
  assert.equal(await page.locator("#cam").inputValue(), "test");
  assert.equal(await page.locator("#backup").isChecked(), true);
  assert.equal(await text("watch"), "Your page: https://stream.example.com/w/9.");
  assert.equal(await text("sub"), "Connected to 10.0.0.5");

  // The choices go out as the user left them; check boxes as "1" and "0".
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/start"));
  await page.route("**/api/start", (route) => route.fulfill({ json: { ...base, mode: "preview", phase: "starting" } }));
  await page.click("#check");
  const req = await posted;
  assert.equal(req.postData(), "mode=preview&cam=test&mic=&quality=high&backup=1&extra=1");
  assert.equal(req.headers()["x-token"], encoder.token);
  assert.equal(req.headers()["content-type"], "application/x-www-form-urlencoded");
  await page.unroute("**/api/start");
});

test("ffmpeg missing, and sending over RTMP", async () => {
  await show({ ...base, ffmpeg: false, transport: "RTMP" });
  assert.equal(await visible("noffmpeg"), true);
  assert.equal(await visible("viartmp"), false);
  assert.equal(await disabled("go"), true);
  assert.equal(await disabled("check"), true);

  await show({ ...base, ffmpeg: true, transport: "RTMP" });
  assert.equal(await visible("noffmpeg"), false);
  assert.equal(await visible("viartmp"), true);
  assert.match(await text("viartmp"), /\(brew install ffmpeg\) and restart this program to use SRT\.$/);
  assert.equal(await page.locator("#viartmp code").textContent(), "brew install ffmpeg");
  assert.equal(await disabled("go"), false);

  // On Linux the hint names the distribution's package instead of Homebrew,
  // and a Mac state brings the Mac hint back.
  await show({ ...base, ffmpeg: true, transport: "RTMP", platform: "linux" });
  assert.equal(await text("viartmp"),
    "Sending over RTMP: the ffmpeg on this computer cannot send SRT. That works; SRT copes better with a weak " +
    "connection. On Linux, install your distribution's ffmpeg (sudo apt install ffmpeg on Debian or Ubuntu) " +
    "and restart this program to use SRT.");
  assert.equal(await page.locator("#viartmp code").textContent(), "sudo apt install ffmpeg");
  await show({ ...base, ffmpeg: true, transport: "RTMP" });
  assert.equal(await text("viartmp"),
    "Sending over RTMP: the ffmpeg on this computer cannot send SRT. That works; SRT copes better with a weak " +
    "connection. On a Mac, install Homebrew's ffmpeg (brew install ffmpeg) and restart this program to use SRT.");
});

test("meter, badge and picture follow the run", async () => {
  const cases = [
    [{ mode: "live", phase: "running", level: -3, has_frame: true }, "95%", true, true],
    [{ mode: "live", phase: "running", level: 2, has_frame: true }, "100%", true, true],
    [{ mode: "preview", phase: "running", level: -30, has_frame: true }, "50%", false, false],
    [{ mode: "live", phase: "reconnecting", level: -90, has_frame: false }, "0%", false, false],
    [{ mode: "idle", phase: "", level: -3, has_frame: false }, "0%", true, false],
  ];
  for (const [run, width, red, badge] of cases) {
    await show({ ...base, ...run });
    const bar = await page.locator("#bar").evaluate((b) => [b.style.width, getComputedStyle(b).backgroundColor]);
    assert.deepEqual(bar, [width, red ? "rgb(179, 38, 30)" : "rgb(27, 127, 75)"], JSON.stringify(run));
    assert.equal(await visible("badge"), badge, JSON.stringify(run));
  }

  // A run with a picture shows it; without one yet, what was shown stays;
  // the idle page shows the placeholder.
  const hidden = (id) => page.locator(`#${id}`).evaluate((e) => e.hidden);
  await show({ ...base, mode: "preview", phase: "running", has_frame: true });
  assert.equal(await hidden("pic"), false);
  assert.equal(await hidden("nopic"), true);
  assert.match(await page.locator("#pic").getAttribute("src"), new RegExp(`^/preview\\.jpg\\?k=${encoder.token}&t=\\d+$`));
  await show({ ...base, mode: "preview", phase: "reconnecting", has_frame: false });
  assert.equal(await hidden("pic"), false);
  assert.equal(await hidden("nopic"), true);
  await show({ ...base });
  assert.equal(await hidden("pic"), true);
  assert.equal(await hidden("nopic"), false);
});

test("an action disables go and check until its answer, and shows a refusal in red", async () => {
  await show({ ...base });
  let answer;
  const answered = new Promise((r) => (answer = r));
  await page.route("**/api/start", async (route) => route.fulfill(await answered));
  await page.click("#go");
  await show({ ...base });  // polls while the action waits
  assert.equal(await disabled("go"), true);
  assert.equal(await disabled("check"), true);

  answer({ status: 400, json: { error: "Choose a camera." } });
  await waitFor("the refusal", async () => (await text("status")) === "Choose a camera.");
  assert.equal(await page.locator("#status").evaluate((e) => getComputedStyle(e).color), "rgb(179, 38, 30)");
  await page.unroute("**/api/start");
  // The polls that follow leave it standing, with go enabled again.
  await show({ ...base, message: "" });
  assert.equal(await text("status"), "Choose a camera.");
  assert.equal(await disabled("go"), false);

  // A refusal without a sentence (the guard's plain text).
  await page.route("**/api/stop", (route) => route.fulfill({ status: 403, body: "open the encoder from its own window\n" }));
  await show({ ...base, mode: "preview", phase: "running" });
  await page.click("#check");
  await waitFor("the fallback sentence", async () => (await text("status")) === "That did not work.");
  await page.unroute("**/api/stop");

  // The next action that succeeds draws its answer in its place.
  await page.route("**/api/stop", (route) => route.fulfill({ json: { ...base, name: "stopped" } }));
  await page.click("#check");
  await waitFor("the idle sentence", async () => (await text("status")) === "Ready.");
  await page.unroute("**/api/stop");
});

test("polls that go unanswered: the page says so until a State comes again", async () => {
  const running = { ...base, mode: "live", phase: "running", uptime: 75, level: -20, has_frame: true };
  const actions = ["go", "check", "rescan", "unpair"];
  const cases = [
    ["no answer", (route) => route.abort("connectionrefused"), notAnswering],
    [
      "refused",
      (route) => route.fulfill({ status: 403, contentType: "text/plain", body: "open the encoder from its own window\n" }),
      refused,
    ],
    ["server fault", (route) => route.fulfill({ status: 500, body: "" }), notAnswering],
  ];
  for (const [name, fail, sentence] of cases) {
    await show({ ...running, uptime: 75 });
    assert.equal(await text("status"), "You are live. 1:15.", name);
    failPoll = fail;
    // One failed poll changes nothing yet.
    const first = await page.waitForFunction(() => failed === 1 && document.getElementById("status").textContent);
    assert.equal(await first.jsonValue(), "You are live. 1:15.", name);
    await waitFor(`"${sentence}"`, async () => (await text("status")) === sentence);
    assert.equal(await page.evaluate(() => failed >= 3), true, name);
    assert.equal(await visible("badge"), false, name);
    for (const id of actions) assert.equal(await disabled(id), true, `${name}: ${id} disabled`);
    assert.equal(await page.locator("#bar").evaluate((b) => b.style.width), "0%", name);

    // The first State that comes is drawn as usual.
    failPoll = null;
    await show({ ...running, uptime: 80 });
    assert.equal(await text("status"), "You are live. 1:20.", name);
    assert.equal(await visible("badge"), true, name);
    // Live: go (reading Stop) and unpair can be pressed again.
    for (const id of ["go", "unpair"]) assert.equal(await disabled(id), false, `${name}: ${id} enabled`);
    assert.ok((await page.locator("#bar").evaluate((b) => parseFloat(b.style.width))) > 66, name);
  }

  // On the pairing panel the sentence takes the place of pairing errors.
  await show({ ...base, paired: false });
  failPoll = (route) => route.abort("connectionrefused");
  await waitFor("the sentence on the pairing panel", async () => (await text("pairerr")) === notAnswering);
  assert.equal(await disabled("pair"), true);
  failPoll = null;
  await show({ ...base, paired: false, name: "x" });
  assert.equal(await text("pairerr"), "");
  assert.equal(await disabled("pair"), false);

  // Before any State, the sentence stands on the card alone.
  const fresh = await browser.newPage();
  await fresh.route("**/api/state", (route) => route.abort("connectionrefused"));
  await fresh.goto(encoder.address);
  const gone = () => fresh.locator("#gone").textContent();
  await waitFor("the sentence on an empty card", async () => (await gone()) === notAnswering);
  assert.equal(await fresh.locator("#gone").isVisible(), true);
  assert.equal(await fresh.locator("#nopair").isVisible(), false);
  assert.equal(await fresh.locator("#paired").isVisible(), false);
  await fresh.close();
});

test("disconnecting asks with the site's name, even an empty one", async () => {
  const questions = [];
  page.on("dialog", (d) => {
    questions.push(d.message());
    d.dismiss();
  });
  await show({ ...base, name: "Tom & Jerry" });
  await page.click("#unpair");
  await show({ ...base, name: "" });
  await page.click("#unpair");
  await waitFor("two questions", () => questions.length === 2);
  assert.deepEqual(questions, ["Disconnect this encoder from Tom & Jerry?", "Disconnect this encoder from ?"]);
});

test("a pairing refused without a sentence", async () => {
  await show({ ...base, paired: false });
  await page.locator("#nopair").waitFor();
  assert.equal(await visible("paired"), false);
  await page.route("**/api/pair", (route) => route.fulfill({ status: 502, contentType: "text/html", body: "<h1>Bad</h1>" }));
  await page.click("#pair");
  await waitFor("the fallback sentence", async () => (await text("pairerr")) === "That did not work.");
  await page.unroute("**/api/pair");
});
