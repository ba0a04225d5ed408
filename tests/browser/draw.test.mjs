// How the page draws States it is given: the encoder serves the page, and the
// test answers the page's requests itself, so that any State can be drawn.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Encoder, launchBrowser, screenshot, waitFor } from "./harness.mjs";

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
  recording: null, saved: null, retry_in: 0, tries: 0, adapt: true, sending: null, plain_site: false,
  unencrypted: false,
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
const background = (id) => page.locator(`#${id}`).evaluate((e) => getComputedStyle(e).backgroundColor);
const selected = (id) => page.locator(`#${id}`).evaluate((e) => e.options[e.selectedIndex].textContent);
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
  // A camera that is no longer listed: the list asks for one, and falls on
  // no other.
  assert.equal(await page.locator("#cam").inputValue(), "gone");
  assert.equal(await selected("cam"), "Choose a camera");
  assert.equal(await page.locator("#mic").inputValue(), "");
  assert.equal(await page.locator("#quality").inputValue(), "high");
  assert.equal(await page.locator("#backup").isChecked(), false);
  assert.equal(await page.locator("#extra").isChecked(), true);
  assert.equal(await page.locator("#adapt").isChecked(), true);
  assert.equal(await text("backupdir"), "(/Users/me/Movies/brenvola)");
  assert.equal(await text("watch"), "");

  await page.selectOption("#cam", "test");
  await page.check("#backup");
  await page.uncheck("#adapt");
  await show({ ...base, cam: "0x1", watch: "https://stream.example.com/w/9", server: "http://10.0.0.5" });
  assert.equal(await page.locator("#cam").inputValue(), "test");
  assert.equal(await page.locator("#backup").isChecked(), true);
  assert.equal(await page.locator("#adapt").isChecked(), false);
  assert.equal(await text("watch"), "Your page: https://stream.example.com/w/9.");
  // Plain http is shown as such, with the lasting warning while the State
  // says the site is reached in clear.
  assert.equal(await text("sub"), "Connected to http://10.0.0.5");
  assert.equal(await visible("plainsite"), false);
  await show({ ...base, cam: "0x1", server: "http://10.0.0.5", plain_site: true });
  assert.equal(await visible("plainsite"), true);
  assert.match(await text("plainsite"), /travel unencrypted/);
  await screenshot(page, "plain-site");
  await show({ ...base, cam: "0x1", server: "http://10.0.0.5" });
  assert.equal(await visible("plainsite"), false);

  // The choices go out as the user left them; check boxes as "1" and "0".
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/start"));
  await page.route("**/api/start", (route) => route.fulfill({ json: { ...base, mode: "preview", phase: "starting" } }));
  await page.click("#check");
  const req = await posted;
  assert.equal(req.postData(), "mode=preview&cam=test&mic=&quality=high&backup=1&extra=1&adapt=0");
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

  // The encoder sends SRT itself: RTMP only when the site offers no SRT
  // address, and nothing to install for it.
  for (const platform of ["darwin", "linux"]) {
    await show({ ...base, ffmpeg: true, transport: "RTMP", platform });
    assert.equal(await visible("noffmpeg"), false);
    assert.equal(await visible("viartmp"), true);
    assert.equal(await text("viartmp"), "Sending over RTMP: the site offers no SRT address.");
    assert.equal(await disabled("go"), false);
  }
  await show({ ...base, ffmpeg: true, transport: "SRT" });
  assert.equal(await visible("viartmp"), false);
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
    await show({ ...base });
    await show({ ...running, uptime: 75 });
    assert.equal(await text("status"), "You are live.", name);
    // A page that comes to a show counts it from the run's uptime.
    assert.match(await text("liveclock"), /^1:1[5-9]$/, name);
    failPoll = fail;
    // One failed poll changes nothing yet.
    const first = await page.waitForFunction(() => failed === 1 && document.getElementById("status").textContent);
    assert.equal(await first.jsonValue(), "You are live.", name);
    await waitFor(`"${sentence}"`, async () => (await text("status")) === sentence);
    assert.equal(await page.evaluate(() => failed >= 3), true, name);
    assert.equal(await visible("badge"), false, name);
    // Nobody can tell whether the show goes on: the strip says so, and shows no clock.
    assert.equal(await text("state"), "NO CONTACT", name);
    assert.equal(await page.title(), "No contact – Encoder", name);
    assert.equal(await visible("liveclock"), false, name);
    assert.equal(await visible("health"), false, name);
    for (const id of actions) assert.equal(await disabled(id), true, `${name}: ${id} disabled`);
    assert.equal(await page.locator("#bar").evaluate((b) => b.style.width), "0%", name);

    // The first State that comes is drawn as usual.
    failPoll = null;
    await show({ ...running, uptime: 80 });
    assert.equal(await text("status"), "You are live.", name);
    assert.equal(await visible("badge"), true, name);
    assert.equal(await text("state"), "LIVE", name);
    assert.match(await page.title(), /^● LIVE 1:\d\d$/, name);
    assert.equal(await visible("health"), true, name);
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

// Draws `s` as the first State of a run: the idle State first.
// A backup file being written, as the State gives it.
const writing = {
  file: "2026-12-16_20-00-00.ts", path: "/Users/me/Movies/brenvola/2026-12-16_20-00-00.ts", bytes: 41_300_000,
  seconds: 125, problem: "",
};
async function fresh(s) {
  await show({ ...base });
  await show(s);
}
const cls = (id) => page.locator(`#${id}`).getAttribute("class");
const icon = () => page.locator("#icon").getAttribute("href");

test("the strip, the tab's title and icon, and the panels follow the run", async () => {
  const running = { mode: "live", phase: "running", uptime: 5, fps: 30, server_live: true };
  const lostServer = "The connection to the server was lost. Trying again. Check the internet connection.";
  // [State, strip word, strip class, title, icon colour, health panel, reconnecting panel]
  const cases = [
    [{ mode: "idle", phase: "" }, "OFFLINE", "idle", "Encoder", "9aa7b5", false, false],
    [{ mode: "preview", phase: "running", level: -20 }, "PREVIEW", "preview", "PREVIEW – Encoder", "1f5fbf", false, false],
    [{ mode: "preview", phase: "reconnecting", message: "The camera is busy." }, "PREVIEW", "preview", "PREVIEW – Encoder",
      "1f5fbf", false, false],
    [{ mode: "idle", phase: "" }, "OFFLINE", "idle", "Encoder", "9aa7b5", false, false],
    [{ mode: "live", phase: "starting" }, "CONNECTING…", "connecting", "Connecting… – Encoder", "5d6b7a", true, false],
    [running, "LIVE", "live", /^● LIVE 0:0\d$/, "d32f2f", true, false],
    [{ ...running, phase: "reconnecting", uptime: 9, fps: 0, server_live: false, message: lostServer }, "RECONNECTING…",
      "reconnecting", "RECONNECTING… – Encoder", "f2a900", true, true],
    [{ ...running, phase: "reconnecting", uptime: 10, fps: 0, server_live: false, message: "", backup: true },
      "RECONNECTING…", "reconnecting", "RECONNECTING… – Encoder", "f2a900", true, true],
    [{ ...running, uptime: 14 }, "LIVE", "live", /^● LIVE 0:\d\d$/, "d32f2f", true, false],
    [{ mode: "idle", phase: "", message: "The stream stopped: boom" }, "OFFLINE", "idle", "Encoder", "9aa7b5", false, false],
  ];
  for (const [run, word, kind, title, colour, health, reconnect] of cases) {
    const what = JSON.stringify(run);
    await show({ ...base, ...run });
    assert.equal(await text("state"), word, what);
    assert.equal(await cls("onair"), kind, what);
    if (typeof title === "string") assert.equal(await page.title(), title, what);
    else assert.match(await page.title(), title, what);
    assert.match(await icon(), new RegExp(`fill%3D%22%23${colour}%22`), what);
    assert.equal(await visible("health"), health, what);
    assert.equal(await visible("reconnect"), reconnect, what);
    assert.equal(await visible("liveclock"), kind === "live" || kind === "reconnecting", what);
  }

  // The run's length stays on the idle strip (its outages, shorter than a
  // second here, with it from a second on: see below).
  assert.match(await text("lastshow"), /^Last show 0:0\d$/);
  assert.equal(await visible("outages"), false);

  // The reconnecting panel: the reason, the outage counting up, the recording.
  await fresh({ ...base, ...running, uptime: 100 });
  await show({ ...base, ...running, phase: "reconnecting", uptime: 101, message: lostServer, backup: true, recording: writing });
  assert.equal(await text("why"), lostServer);
  assert.equal(await text("status"), lostServer);
  assert.equal(await text("goeson"), "The recording goes on.");
  assert.equal(await visible("goeson"), true);
  assert.equal(await text("offair"), "0:00");
  assert.equal(await visible("retry"), false);  // no try has failed yet
  await show({ ...base, ...running, phase: "reconnecting", uptime: 101, message: lostServer, backup: true, recording: writing, retry_in: 6, tries: 2 });
  assert.equal(await text("retry"), "Next try in 6 s · try 3");
  assert.equal(await visible("retry"), true);
  await show({ ...base, ...running, phase: "reconnecting", uptime: 101, message: lostServer, backup: true, recording: writing, retry_in: 0, tries: 3 });
  assert.equal(await text("retry"), "Trying again now · try 4");
  await waitFor("the outage counting", async () => (await text("offair")) === "0:01");
  assert.equal(await text("outages"), "Outages 0:01");
  assert.equal(await cls("health"), "panel bad");
  await show({ ...base, ...running, phase: "reconnecting", uptime: 102, message: "", backup: false });
  assert.equal(await text("why"), "Reconnecting.");
  assert.equal(await visible("goeson"), false);
  // The backup on, but its file has a problem, or none is being written:
  // the recording does not go on. An encoder without "recording" says so by
  // the backup's choice.
  const recordings = [
    [{ backup: true, recording: { ...writing, problem: "the backup file stopped growing: is the disk full?" } }, false],
    [{ backup: true, recording: null }, false],
    [{ backup: true, recording: undefined }, true],
  ];
  for (const [run, goesOn] of recordings) {
    await show({ ...base, ...running, phase: "reconnecting", uptime: 102, message: "", ...run });
    assert.equal(await visible("goeson"), goesOn, JSON.stringify(run));
  }
  await show({ ...base });
  assert.match(await text("lastshow"), /^Last show 1:4\d, outages 0:0\d$/);
});

test("the health panel: labelled figures, the mark, and the network when the State has it", async () => {
  const live = {
    ...base, mode: "live", phase: "running", uptime: 300, fps: 29.97, kbps: 2500.4, dropped: 12, viewers: 7,
    server_live: true, quality: "standard",
  };
  // A page that comes to a show that has run a while.
  await fresh(live);
  assert.equal(await text("hfps"), "30");
  assert.equal(await text("hdropped"), "12");
  assert.equal(await text("hkbps"), "2500");
  assert.equal(await text("hsite"), "Live");
  assert.equal(await text("hviewers"), "7");
  assert.deepEqual(await page.locator("#health dt").allTextContents(),
    ["Frame rate", "Dropped frames", "Site receives", "Site", "Viewers"]);
  assert.equal(await cls("health"), "panel good");
  assert.equal(await text("markword"), "Good");
  assert.equal(await text("markwhy"), "The site receives the stream.");
  assert.equal(await page.locator("#mark").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(27, 127, 75)");
  assert.equal(await visible("network"), false);

  const cases = [
    [{ fps: 20 }, "warn", "Low frame rate: 20 of 30 fps."],
    [{ fps: 0 }, "bad", "The picture is not moving (0 fps)."],
    [{ server_live: false, kbps: 0 }, "bad", "The site says you are not live."],
    [{ network: { health: "weak", rtt_ms: 180.4, through_kbps: 2400, stream_kbps: 2600 } }, "warn", "The network is weak."],
  ];
  const colours = { good: "rgb(27, 127, 75)", warn: "rgb(224, 161, 0)", bad: "rgb(179, 38, 30)" };
  for (const [change, mark, why] of cases) {
    await fresh({ ...live, ...change });
    assert.equal(await cls("health"), `panel ${mark}`, JSON.stringify(change));
    assert.equal(await text("markwhy"), why, JSON.stringify(change));
    assert.equal(await page.locator("#mark").evaluate((e) => getComputedStyle(e).backgroundColor), colours[mark]);
  }
  // The site's figures when it does not see the stream; the network's when the State has them.
  await fresh({ ...live, server_live: false, kbps: 0 });
  assert.equal(await text("hsite"), "Not live");
  assert.equal(await text("hviewers"), "–");
  assert.equal(await text("hkbps"), "0");
  await fresh({
    ...live, transport: "SRT",
    network: { health: "weak", rtt_ms: 180.4, through_kbps: 2400, stream_kbps: 2600, retransmitted: 6, buffer_ms: 300, dropped_late: 2 },
  });
  assert.equal(await visible("network"), true);
  const cells = await page.locator("#network > div").evaluateAll((ds) => ds.map((d) => [d.children[0].textContent, d.children[1].textContent]));
  assert.deepEqual(cells, [["Network", "Weak"], ["Round trip", "180 ms"], ["Getting through", "2.4 of 2.6 Mbit/s"],
    ["Sent again", "6.0 %"], ["Send buffer", "300 ms"], ["Packets lost", "2"]]);
  await show({ ...live });
  assert.equal(await visible("network"), false);

  // The rendition being sent; amber while it is the lower one sent in place
  // of the chosen quality; nothing while nothing is sent.
  assert.equal(await visible("sending"), false);
  const amber = "rgb(224, 161, 0)";
  const edge = () => page.locator("#sending").evaluate((e) => getComputedStyle(e).borderLeftColor);
  await show({ ...live, sending: { size: "1280x720", kbps: 2500, lower: false } });
  assert.equal(await visible("sending"), true);
  assert.equal(await text("sending"), "Sending 1280x720");
  assert.notEqual(await edge(), amber);
  await show({
    ...live, transport: "SRT", sending: { size: "640x360", kbps: 800, lower: true },
    message: "Your connection is slow: sending at 640x360 until it recovers.",
    network: { health: "weak", rtt_ms: 180.4, through_kbps: 900, stream_kbps: 1000, retransmitted: 6, buffer_ms: 300 },
  });
  assert.equal(await text("sending"), "Sending 640x360 (lowered for your connection)");
  assert.equal(await cls("sending"), "lower");
  assert.equal(await edge(), amber);
  await screenshot(page, "lower-rendition");
  await show({ ...live, sending: null });
  assert.equal(await visible("sending"), false);
  assert.equal(await text("sending"), "");

  // A stream sent in clear is said so on the health panel, only while live.
  assert.equal(await visible("unencrypted"), false);
  await show({ ...live, unencrypted: true });
  assert.equal(await visible("unencrypted"), true);
  assert.match(await text("unencrypted"), /unencrypted/);
  await screenshot(page, "unencrypted");
  await show({ ...base, unencrypted: true });
  assert.equal(await visible("unencrypted"), false);
  await show({ ...live });
  assert.equal(await visible("unencrypted"), false);

  // Dropped frames that rise make it amber, until they have not risen for a while.
  await fresh({ ...live });
  await show({ ...live, dropped: 15 });
  assert.equal(await cls("health"), "panel warn");
  assert.equal(await text("markwhy"), "Frames are being dropped.");
  assert.equal(await text("hdropped"), "15");
  await waitFor("the mark green again", async () => (await cls("health")) === "panel good", 15000);

  // A run seen from its start waits for the site before it counts its silence as a fault.
  await fresh({ ...live, phase: "starting", uptime: 0, server_live: false });
  assert.equal(await cls("health"), "panel none");
  assert.equal(await text("markword"), "Connecting");
  await show({ ...live, uptime: 1, server_live: false });
  assert.equal(await cls("health"), "panel warn");
  assert.equal(await text("markwhy"), "Waiting for the site to see the stream.");
  await show({ ...live, uptime: 2 });
  assert.equal(await cls("health"), "panel good");
});

test("the meter: scale, peak mark, clipping, and no sound apart from silence", async () => {
  const checking = { ...base, mic: "test", mode: "preview", phase: "running" };
  const peakAt = () => page.locator("#peak").evaluate((e) => e.style.left);
  await show({ ...base, mic: "test" });
  await page.selectOption("#mic", "test");
  assert.equal(await visible("nosound"), false);
  assert.equal(await visible("levels"), true);
  assert.equal(await visible("peak"), false);
  assert.equal(await text("leveltext"), "");
  const ticks = await page.locator("#scale span").evaluateAll((ss) => ss.map((s) => [s.textContent, s.style.left]));
  assert.deepEqual(ticks, [["−60", "0%"], ["−40", "33.333%"], ["−20", "66.667%"], ["−10", "83.333%"], ["−6", "90%"], ["0 dB", "100%"]]);

  // A level at 0 dB clips; the peak mark and the warning hold after it drops.
  await show({ ...checking, level: 0 });
  assert.equal(await visible("clip"), true);
  assert.equal(await text("clip"), "Too loud: the sound is clipping. Turn the input down.");
  assert.equal(await peakAt(), "100%");
  assert.equal(await text("leveltext"), "0 dB");
  await show({ ...checking, level: -30 });
  assert.equal(await page.locator("#bar").evaluate((b) => b.style.width), "50%");
  assert.equal(await text("leveltext"), "−30 dB");
  assert.equal(await peakAt(), "100%");
  assert.equal(await visible("clip"), true);
  // Then the mark falls to the level, and the warning goes.
  await waitFor("the peak mark falling", async () => parseFloat(await peakAt()) < 100);
  await waitFor("the peak mark at the level", async () => (await peakAt()) === "50%");
  await waitFor("the warning gone", async () => !(await visible("clip")));

  // The warning starts at -1 dB.
  await show({ ...checking, level: -1.5 });
  assert.equal(await visible("clip"), false);
  await show({ ...checking, level: -1 });
  assert.equal(await visible("clip"), true);

  // Silence is a level; "No sound" is a choice, said in the meter's place.
  await show({ ...checking, level: -90 });
  assert.equal(await text("leveltext"), "Silence");
  assert.equal(await visible("levels"), true);
  assert.equal(await visible("nosound"), false);
  await show({ ...checking, mic: "", level: -90 });
  assert.equal(await visible("nosound"), true);
  assert.equal(await visible("levels"), false);
  assert.equal(await text("nosound"), 'No sound – Sound is set to "No sound": the stream carries none.');
  // While idle the list's choice decides.
  await show({ ...base, mic: "test" });
  assert.equal(await visible("nosound"), false);
  await page.selectOption("#mic", "");
  assert.equal(await visible("nosound"), true);
  await page.selectOption("#mic", "test");
  assert.equal(await visible("nosound"), false);
});

test("sources that are not connected, named as the page knew them; no camera at all", async () => {
  await show({ ...base, cam: "0x2", mic: "m1" });
  assert.equal(await visible("camgone"), false);
  assert.equal(await visible("micgone"), false);
  assert.equal(await visible("nocam"), false);

  const unplugged = { video: devices.video.filter((d) => d.id !== "0x2"), audio: devices.audio };
  await show({ ...base, devices: unplugged, cam: "0x2", mic: "m9" });
  assert.equal(await text("camgone"), 'Your camera "USB Camera" is not connected; choose another.');
  assert.equal(await text("micgone"), 'Your microphone "m9" is not connected; choose another.');
  assert.equal(await visible("nocam"), false);

  const testOnly = { video: [{ id: "test", name: "Test picture" }], audio: devices.audio };
  await show({ ...base, devices: testOnly, cam: "test" });
  assert.equal(await visible("camgone"), false);
  assert.equal(await text("nocam"),
    "No camera found. macOS may be keeping the camera from this program: allow camera access for it in System " +
    'Settings › Privacy & Security › Camera (and Microphone for sound), then press "Look for cameras again". The ' +
    "test picture works without a camera.");
  await show({ ...base, devices: testOnly, cam: "test", platform: "linux" });
  assert.match(await text("nocam"), /^No camera found\. Your user may not be allowed to open cameras: add it to the video group/);
  assert.equal(await page.locator("#nocam code").textContent(), "sudo usermod -aG video,audio $USER");
  // Running, it is no time for advice on cameras.
  await show({ ...base, devices: testOnly, cam: "test", platform: "linux", mode: "preview", phase: "running" });
  assert.equal(await visible("nocam"), false);
});

test("the lists on a fresh set-up, and with stored sources that are not connected", async () => {
  // The lists are filled anew with a rescan's answer. A poll may draw the
  // same State first without touching the lists, so the wait is for the
  // lists' old entries to be gone.
  async function rescanTo(s) {
    await page.route("**/api/rescan", (route) => route.fulfill({ json: s }));
    state = s;
    await page.evaluate(() => { for (const o of document.querySelectorAll("#cam option, #mic option")) o.dataset.old = "1"; });
    await page.click("#rescan");
    await page.waitForFunction((want) => JSON.stringify(st) === want && !document.querySelector("option[data-old]"),
      JSON.stringify(s));
    await page.unroute("**/api/rescan");
  }
  const testOnly = { video: [{ id: "test", name: "Test picture" }], audio: devices.audio.filter((d) => !d.id || d.id === "test") };
  const offline = [{ id: "test", name: "Test picture" }, { id: "0x1", name: "FaceTime HD Camera" }];
  // [devices, stored cam, stored mic, camera entry, microphone entry]
  const cases = [
    // Nothing stored: the first real camera and microphone, even after the test sources.
    [devices, "", "", ["0x1", "FaceTime HD Camera"], ["m1", "MacBook Microphone"]],
    [{ video: offline, audio: [...devices.audio].reverse() }, "", "", ["0x1", "FaceTime HD Camera"], ["m1", "MacBook Microphone"]],
    // Nothing real listed: the test picture and "No sound" as before.
    [testOnly, "", "", ["test", "Test picture"], ["", "No sound"]],
    // Stored choices stay, "No sound" and the test sources included.
    [devices, "test", "", ["test", "Test picture"], ["", "No sound"]],
    [devices, "0x2", "test", ["0x2", "USB Camera"], ["test", "Test tone"]],
    // Stored and not connected: the lists ask, and fall on no other entry.
    [devices, "0x9", "m9", ["0x9", "Choose a camera"], ["m9", "Choose a microphone"]],
    [testOnly, "0x1", "m1", ["0x1", "Choose a camera"], ["m1", "Choose a microphone"]],
  ];
  for (const [list, cam, mic, wantCam, wantMic] of cases) {
    const what = JSON.stringify([list, cam, mic]);
    await rescanTo({ ...base, devices: list, cam, mic });
    assert.deepEqual([await page.locator("#cam").inputValue(), await selected("cam")], wantCam, what);
    assert.deepEqual([await page.locator("#mic").inputValue(), await selected("mic")], wantMic, what);
  }
  // The asking entry goes out as the stored choice, which Start refuses.
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/start"));
  await page.route("**/api/start", (route) => route.fulfill({ status: 400, json: { error: "Choose a camera." } }));
  await page.click("#check");
  assert.match((await posted).postData(), /^mode=preview&cam=0x1&mic=m1&/);
  await waitFor("the refusal", async () => (await text("status")) === "Choose a camera.");
  await page.unroute("**/api/start");
});

test("the REC mark while the backup is written, and the saved file after the show", async () => {
  const live = { ...base, mode: "live", phase: "running", uptime: 130, fps: 30, server_live: true, backup: true };
  await fresh(live);
  assert.equal(await visible("rec"), false);  // no file written
  assert.equal(await visible("saved"), false);

  await show({ ...live, recording: writing });
  assert.equal(await visible("rec"), true);
  assert.equal(await text("recmark"), "● REC");
  assert.equal(await background("recmark"), "rgb(198, 40, 40)");
  assert.equal(await text("recwhat"), "2026-12-16_20-00-00.ts · 41.3 MB · 2:05");
  assert.equal(await visible("recproblem"), false);
  // An earlier file of the run is finished: while live, only the file being written shows.
  const earlier = { file: "2026-12-16_19-58-00.ts", path: "/Users/me/Movies/brenvola/2026-12-16_19-58-00.ts", bytes: 812_000_000, seconds: 724 };
  await show({ ...live, recording: { ...writing, bytes: 52_000_000, seconds: 126 }, saved: earlier });
  assert.equal(await text("recwhat"), "2026-12-16_20-00-00.ts · 52.0 MB · 2:06");
  assert.equal(await visible("saved"), false);
  await show({ ...live, phase: "reconnecting", recording: { ...writing, problem: "the backup file stopped growing: is the disk full?" } });
  assert.equal(await visible("recproblem"), true);
  assert.equal(await text("recproblem"), "The backup file stopped growing: is the disk full?");
  await screenshot(page, "draw-rec-problem");

  // After Stop: where the file went, how long and how large it is.
  await show({ ...base, saved: earlier });
  assert.equal(await visible("rec"), false);
  assert.equal(await text("saved"), "Saved 2026-12-16_19-58-00.ts (12 min 4 s, 812 MB) in /Users/me/Movies/brenvola");
  assert.equal(await visible("saved"), true);
  // The encoder stops answering: the REC mark does not stay.
  await show({ ...live, recording: writing });
  failPoll = (route) => route.abort("connectionrefused");
  await waitFor("the lost encoder", async () => (await text("state")) === "NO CONTACT");
  assert.equal(await visible("rec"), false);
  failPoll = null;
  await show({ ...base });
});

test("Stop while live asks on the page; stop while checking does not", async () => {
  const stops = [];
  await page.route("**/api/stop", (route) => {
    stops.push(route.request().postData());
    route.fulfill({ json: { ...base } });
  });
  const live = { ...base, mode: "live", phase: "running", uptime: 30, fps: 30, server_live: true };
  await fresh(live);
  await page.click("#go");
  assert.equal(await visible("confirm"), true);
  assert.equal(await text("confirmq"), "End the live show?");
  assert.equal(await page.evaluate(() => document.activeElement.id), "keep");
  await page.click("#keep");
  assert.equal(await visible("confirm"), false);
  await show({ ...live, uptime: 31 });
  assert.equal(await text("state"), "LIVE");
  assert.deepEqual(stops, []);

  // The question goes when the run ends by itself.
  await page.click("#go");
  assert.equal(await visible("confirm"), true);
  await show({ ...base, message: "The stream stopped: boom" });
  assert.equal(await visible("confirm"), false);
  assert.equal(await text("go"), "Go Live");

  // Also while reconnecting; "Stop" sends the stop once.
  await fresh({ ...live, phase: "reconnecting", fps: 0 });
  await page.click("#go");
  state = { ...base };
  await page.click("#end");
  await waitFor("the stop", () => stops.length === 1);
  await waitFor("the idle page", async () => (await text("state")) === "OFFLINE");
  assert.equal(await visible("confirm"), false);

  await show({ ...base, mode: "preview", phase: "running" });
  await page.click("#check");
  await waitFor("the second stop", () => stops.length === 2);
  assert.equal(await visible("confirm"), false);
  await page.unroute("**/api/stop");
});
