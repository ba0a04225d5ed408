// The pure pieces of the page's script, run in the browser as tables.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Encoder, launchBrowser } from "./harness.mjs";

let browser, encoder, page;

before(async () => {
  [browser, encoder] = await Promise.all([launchBrowser(), new Encoder().start()]);
  page = await browser.newPage();
  await page.goto(encoder.address);
});

after(async () => {
  await browser?.close();
  await encoder?.stop();
});

test("clock", async () => {
  const cases = [
    [0, "0:00"],
    [5, "0:05"],
    [59, "0:59"],
    [60, "1:00"],
    [754, "12:34"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3723, "1:02:03"],
    [36000 + 61, "10:01:01"],
  ];
  const got = await page.evaluate((cs) => cs.map(([s]) => clock(s)), cases);
  cases.forEach(([seconds, want], i) => assert.equal(got[i], want, `clock(${seconds})`));
});

test("status sentence", async () => {
  const live = { mode: "live", phase: "running", uptime: 754, kbps: 0, viewers: 0, server_live: false, message: "" };
  const cases = [
    [live, "You are live. 12:34.", false],
    [{ ...live, kbps: 799.5, viewers: 3, server_live: true }, "You are live. 12:34, the server receives 800 kbps, 3 watching.", false],
    [{ ...live, kbps: 2500.4 }, "You are live. 12:34, the server receives 2500 kbps.", false],
    [{ ...live, viewers: 0, server_live: true }, "You are live. 12:34, 0 watching.", false],
    [{ ...live, viewers: 5, server_live: false }, "You are live. 12:34.", false],
    [{ ...live, phase: "reconnecting", message: "The connection to the server was lost." }, "The connection to the server was lost.", true],
    [{ ...live, phase: "reconnecting" }, "Reconnecting.", true],
    [{ ...live, phase: "starting" }, "Connecting.", false],
    [{ ...live, phase: "", message: "old" }, "Connecting.", false],
    [{ mode: "preview", phase: "reconnecting", message: "" }, "The camera could not be opened.", true],
    [{ mode: "preview", phase: "reconnecting", message: "The camera is busy." }, "The camera is busy.", true],
    [{ mode: "preview", phase: "running", message: "" }, "Checking. Nothing is being sent.", false],
    [{ mode: "preview", phase: "starting", message: "x" }, "Checking. Nothing is being sent.", false],
    [{ mode: "idle", phase: "", message: "" }, "Ready.", false],
    [{ mode: "idle", phase: "", message: "The stream stopped: boom" }, "The stream stopped: boom", false],
  ];
  const got = await page.evaluate((cs) => cs.map(([s]) => sentence(s)), cases);
  cases.forEach(([state, text, red], i) => assert.deepEqual(got[i], { text, red }, JSON.stringify(state)));
});

test("meter width", async () => {
  const cases = [
    [-90, 0],
    [-60, 0],
    [-30, 50],
    [-3, 95],
    [0, 100],
    [2, 100],
  ];
  const got = await page.evaluate((cs) => cs.map(([l]) => meterWidth(l)), cases);
  cases.forEach(([level, want], i) => assert.ok(Math.abs(got[i] - want) < 1e-9, `meterWidth(${level}) = ${got[i]}, want ${want}`));
});

test("token from the page's query", async () => {
  const t = "0123456789abcdef0123456789abcdef";
  const cases = [
    [`?k=${t}`, t],
    [`?ping=1&k=${t}`, t],
    [`?k=${t}&ping=1`, t],
    [`?k=${t}#x`, t],
    ["?k=abc-def", "abc"],
    ["?k=ABCdef", ""],
    ["?k=", ""],
    ["?k=&k=beef", "beef"],
    ["?kk=beef", ""],
    ["?xk=beef&k=cafe", "cafe"],
    ["?a=1k=beef", ""],
    ["", ""],
    ["?x=?k=beef", "beef"],
  ];
  const got = await page.evaluate((cs) => cs.map(([q]) => tokenFrom(q)), cases);
  cases.forEach(([query, want], i) => assert.equal(got[i], want, query));
  // The page read its own token at load.
  assert.equal(await page.evaluate(() => K), encoder.token);
});

test("sentence for polls that went unanswered", async () => {
  const notAnswering = "The encoder is not answering. If it has stopped, start it again; it opens its own page.";
  const refused =
    "This page belongs to an encoder that is no longer running. Start the encoder again; it opens its own page.";
  // Polls in a row without a State, and the status of the last one (0: no answer).
  const cases = [
    [0, 0, ""],
    [1, 0, ""],
    [2, 403, ""],
    [3, 0, notAnswering],
    [3, 403, refused],
    [3, 500, notAnswering],
    [3, 404, notAnswering],
    [40, 403, refused],
    [41, 0, notAnswering],
  ];
  const got = await page.evaluate((cs) => cs.map(([n, status]) => lostSentence(n, status)), cases);
  cases.forEach(([n, status, want], i) => assert.equal(got[i], want, `${n} polls, last ${status}`));
});

test("an action's refusal holds the status line for a while", async () => {
  const idle = { mode: "idle", phase: "", message: "" };
  const live = { mode: "live", phase: "running", uptime: 5, kbps: 0, server_live: false };
  const refusal = { text: "Choose a camera.", until: 10000 };
  const cases = [
    [idle, null, 0, "Ready.", false],
    [idle, refusal, 0, "Choose a camera.", true],
    [idle, refusal, 9999, "Choose a camera.", true],
    [idle, refusal, 10000, "Ready.", false],
    [live, refusal, 2000, "Choose a camera.", true],
    [live, refusal, 20000, "You are live. 0:05.", false],
  ];
  const got = await page.evaluate((cs) => cs.map(([s, held, now]) => statusFor(s, held, now)), cases);
  cases.forEach(([s, held, now, text, red], i) =>
    assert.deepEqual(got[i], { text, red }, `${s.mode}, held ${JSON.stringify(held)}, at ${now}`),
  );
});
