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
    // The clock and the figures stand in the strip and the health panel.
    [live, "You are live.", false],
    [{ ...live, kbps: 799.5, viewers: 3, server_live: true }, "You are live.", false],
    [{ ...live, kbps: 2500.4 }, "You are live.", false],
    [{ ...live, viewers: 0, server_live: true }, "You are live.", false],
    [{ ...live, viewers: 5, server_live: false }, "You are live.", false],
    [
      { ...live, message: "Your connection is slow: sending at 640x360 until it recovers." },
      "You are live. Your connection is slow: sending at 640x360 until it recovers.",
      false,
    ],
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
    [live, refusal, 20000, "You are live.", false],
  ];
  const got = await page.evaluate((cs) => cs.map(([s, held, now]) => statusFor(s, held, now)), cases);
  cases.forEach(([s, held, now, text, red], i) =>
    assert.deepEqual(got[i], { text, red }, `${s.mode}, held ${JSON.stringify(held)}, at ${now}`),
  );
});

test("the strip's moment, the tab's title and its icon", async () => {
  const cases = [
    [{ paired: true, mode: "idle", phase: "" }, false, null, "idle", "Encoder"],
    [{ paired: false, mode: "idle", phase: "" }, false, null, "idle", "Encoder"],
    [null, false, null, "idle", "Encoder"],
    [{ paired: true, mode: "preview", phase: "running" }, false, null, "preview", "PREVIEW – Encoder"],
    [{ paired: true, mode: "preview", phase: "reconnecting" }, false, null, "preview", "PREVIEW – Encoder"],
    [{ paired: true, mode: "live", phase: "starting" }, false, null, "connecting", "Connecting… – Encoder"],
    [{ paired: true, mode: "live", phase: "" }, false, null, "connecting", "Connecting… – Encoder"],
    [{ paired: true, mode: "live", phase: "running" }, false, 724.9, "live", "● LIVE 12:04"],
    [{ paired: true, mode: "live", phase: "running" }, false, 3725, "live", "● LIVE 1:02:05"],
    [{ paired: true, mode: "live", phase: "reconnecting" }, false, 724, "reconnecting", "RECONNECTING… – Encoder"],
    [{ paired: true, mode: "live", phase: "running" }, true, 724, "lost", "No contact – Encoder"],
    [null, true, null, "lost", "No contact – Encoder"],
  ];
  const got = await page.evaluate(
    (cs) => cs.map(([s, lostNow, seconds]) => { const k = onAir(s, lostNow); return [k, titleFor(k, seconds)]; }),
    cases,
  );
  cases.forEach(([s, lostNow, , kind, title], i) => assert.deepEqual(got[i], [kind, title], `${JSON.stringify(s)}, lost ${lostNow}`));

  // The icon is an inline dot: the idle one is the one the page starts with.
  const icons = await page.evaluate(() => [iconFor(kOnAir.idle.colour), iconFor(kOnAir.live.colour), document.getElementById("icon").getAttribute("href")]);
  assert.equal(icons[0], icons[2]);
  assert.match(icons[1], /^data:image\/svg\+xml,%3Csvg.*fill%3D%22%23d32f2f%22/);
});

test("what the page counts for a live run", async () => {
  // States at page times (ms), and the times in seconds after each.
  const run = (phase, uptime, dropped = 0) => ({ mode: "live", phase, uptime, dropped });
  const cases = [
    [
      "a run seen from its start: on the air from its first running, outages apart",
      [
        [1000, run("starting", 0), { live: null, outages: 0, outage: null }],
        [4000, run("running", 3), { live: 0, outages: 0, outage: null }],
        [64000, run("running", 63), { live: 60, outages: 0, outage: null }],
        [70000, run("reconnecting", 69), { live: 66, outages: 0, outage: 0 }],
        [82000, run("reconnecting", 81), { live: 78, outages: 12, outage: 12 }],
        [85000, run("running", 84), { live: 81, outages: 15, outage: null }],
        [90000, run("reconnecting", 89), { live: 86, outages: 15, outage: 0 }],
        [95000, run("running", 94), { live: 91, outages: 20, outage: null }],
      ],
    ],
    [
      "a page opened during a show counts from the run's uptime",
      [
        [5000, run("running", 754), { live: 754, outages: 0, outage: null }],
        [6000, run("running", 755), { live: 755, outages: 0, outage: null }],
      ],
    ],
    [
      "a page opened during an outage counts it from then",
      [
        [5000, run("reconnecting", 100), { live: null, outages: 0, outage: 0 }],
        [9000, run("running", 104), { live: 104, outages: 4, outage: null }],
      ],
    ],
    [
      "an uptime that went back is another run",
      [
        [1000, run("running", 500), { live: 500, outages: 0, outage: null }],
        [2000, run("reconnecting", 501), { live: 501, outages: 0, outage: 0 }],
        [4000, run("starting", 0), { live: null, outages: 0, outage: null }],
        [6000, run("running", 2), { live: 0, outages: 0, outage: null }],
      ],
    ],
    [
      "a State that is not live ends the run",
      [
        [1000, run("running", 10), { live: 10, outages: 0, outage: null }],
        [2000, { mode: "idle", phase: "", uptime: 0 }, { live: null, outages: 0, outage: null }],
        [3000, run("starting", 0), { live: null, outages: 0, outage: null }],
      ],
    ],
  ];
  const got = await page.evaluate((cs) => cs.map(([, states]) => {
    let r = null;
    return states.map(([now, s]) => {
      r = track(r, s, now);
      return runTimes(r, now);
    });
  }), cases);
  cases.forEach(([name, states], i) =>
    states.forEach(([now, , want], j) => assert.deepEqual(got[i][j], want, `${name}: at ${now}`)),
  );

  // The dropped-frame count rising, and running without a break.
  const marks = await page.evaluate(() => {
    const out = [];
    let r = null;
    for (const [now, phase, dropped] of [[0, "running", 4], [1000, "running", 0], [2000, "running", 0], [3000, "running", 2],
      [4000, "reconnecting", 2], [5000, "running", 2]]) {
      r = track(r, { mode: "live", phase, uptime: 100 + now / 1000, dropped }, now);
      out.push([r.droppedAt, r.runningFrom]);
    }
    return out;
  });
  assert.deepEqual(marks, [[null, -100000], [null, -100000], [null, -100000], [3000, -100000], [3000, null], [3000, 5000]]);
});

test("health mark", async () => {
  const running = { mode: "live", phase: "running", fps: 30, quality: "standard", server_live: true, dropped: 0 };
  const settled = { runningFor: 60, dropRising: false };
  const cases = [
    [running, settled, "good", "The site receives the stream."],
    [{ ...running, fps: 27 }, settled, "good", "The site receives the stream."],
    [{ ...running, fps: 26.94 }, settled, "warn", "Low frame rate: 26.9 of 30 fps."],
    [{ ...running, fps: 12, quality: "high" }, settled, "warn", "Low frame rate: 12 of 30 fps."],
    [running, { runningFor: 60, dropRising: true }, "warn", "Frames are being dropped."],
    [{ ...running, server_live: false }, { runningFor: 11.9, dropRising: false }, "warn", "Waiting for the site to see the stream."],
    [{ ...running, server_live: false }, { runningFor: 12, dropRising: false }, "bad", "The site says you are not live."],
    [{ ...running, fps: 0 }, settled, "bad", "The picture is not moving (0 fps)."],
    [{ ...running, fps: 0, server_live: false }, { runningFor: 5, dropRising: true }, "bad",
      "The picture is not moving (0 fps). Frames are being dropped. Waiting for the site to see the stream."],
    [{ ...running, network: { health: "good", rtt: 40 } }, settled, "good", "The site receives the stream."],
    [{ ...running, network: { health: "weak" } }, settled, "warn", "The network is weak."],
    [{ ...running, network: { health: "bad" } }, settled, "bad", "The network is bad."],
    [{ ...running, network: null }, settled, "good", "The site receives the stream."],
    [{ ...running, phase: "reconnecting", fps: 0 }, settled, "bad", "The stream is not reaching the site."],
    [{ ...running, phase: "starting" }, settled, "", ""],
    [{ ...running, mode: "preview" }, settled, "", ""],
    [{ ...running, mode: "idle", phase: "" }, settled, "", ""],
  ];
  const got = await page.evaluate((cs) => cs.map(([s, f]) => health(s, f)), cases);
  const words = { good: "Good", warn: "Weak", bad: "Problem", "": "" };
  cases.forEach(([s, f, mark, why], i) => {
    const word = s.mode === "live" && s.phase === "starting" ? "Connecting" : words[mark];
    assert.deepEqual(got[i], { mark, word, why }, `${JSON.stringify(s)} ${JSON.stringify(f)}`);
  });
});

test("peak mark, level in words, frame rate", async () => {
  const p = { level: -3, at: 10000 };
  const cases = [
    [null, -20, 0, -20],
    [p, -30, 10000, -3],
    [p, -30, 11500, -3],
    [p, -30, 12000, -13],
    [p, -30, 12500, -23],
    [p, -30, 13000, -30],
    [p, -30, 60000, -30],
    [p, 0, 10500, 0],
  ];
  const got = await page.evaluate((cs) => cs.map(([pk, level, now]) => peakLevel(pk, level, now)), cases);
  cases.forEach(([pk, level, now, want], i) => assert.ok(Math.abs(got[i] - want) < 1e-9, `peakLevel at ${now}: ${got[i]}, want ${want}`));

  const levels = [[-90, "Silence"], [-60, "Silence"], [-59.6, "−60 dB"], [-23.4, "−23 dB"], [-0.4, "0 dB"], [2, "2 dB"], ["x", "Silence"]];
  const words = await page.evaluate((cs) => cs.map(([l]) => levelText(l)), levels);
  levels.forEach(([l, want], i) => assert.equal(words[i], want, `levelText(${l})`));

  const rates = [[30, "30"], [29.97, "30"], [29.94, "29.9"], [0, "0"], [undefined, "0"]];
  const fps = await page.evaluate((cs) => cs.map(([f]) => fpsText(f)), rates);
  rates.forEach(([f, want], i) => assert.equal(fps[i], want, `fpsText(${f})`));
});

test("network figures, when the State has them", async () => {
  const srt = {
    health: "weak", rtt_ms: 181.6, send_kbps: 3300, stream_kbps: 2900, through_kbps: 2460.4,
    retransmitted: 6.04, dropped_late: 3, buffer_ms: 240.2, backlog_bytes: 0, dropped_copy: 2, lost: 5,
  };
  const rtmp = { health: "good", stream_kbps: 2900, backlog_bytes: 81234, dropped_copy: 0 };
  const cases = [
    [undefined, "SRT", []],
    [null, "SRT", []],
    ["good", "SRT", []],
    [srt, "SRT", [["Network", "Weak"], ["Round trip", "182 ms"], ["Getting through", "2.5 of 2.9 Mbit/s"],
      ["Sent again", "6.0 %"], ["Send buffer", "240 ms"], ["Packets lost", "5"]]],
    [rtmp, "RTMP", [["Network", "Good"], ["Waiting to send", "81 KB"], ["Packets lost", "0"]]],
    [{ rtt_ms: "x" }, "SRT", [["Round trip", "0 ms"], ["Getting through", "0.0 of 0.0 Mbit/s"],
      ["Sent again", "0.0 %"], ["Send buffer", "0 ms"], ["Packets lost", "0"]]],
  ];
  const got = await page.evaluate((cs) => cs.map(([n, t]) => networkFigures(n, t)), cases);
  cases.forEach(([n, t, want], i) => assert.deepEqual(got[i], want, JSON.stringify(n)));
});

test("sources that are not connected", async () => {
  const video = [{ id: "0x1", name: "FaceTime HD Camera" }, { id: "test", name: "Test picture" }];
  const audio = [{ id: "test", name: "Test tone" }, { id: "", name: "No sound" }];
  const known = { "0x2": "USB Camera" };
  const cases = [
    ["camera", "0x1", video, ""],
    ["camera", "", video, ""],
    ["camera", "0x2", video, 'Your camera "USB Camera" is not connected; choose another.'],
    ["camera", "/dev/video7", video, 'Your camera "/dev/video7" is not connected; choose another.'],
    ["camera", "0x1", undefined, 'Your camera "0x1" is not connected; choose another.'],
    ["microphone", "", audio, ""],
    ["microphone", "hw:1", audio, 'Your microphone "hw:1" is not connected; choose another.'],
  ];
  const got = await page.evaluate((args) => args.cs.map(([kind, id, list]) => missingNotice(kind, id, list, args.known)), { cs: cases, known });
  cases.forEach(([kind, id, , want], i) => assert.equal(got[i], want, `${kind} ${id}`));

  const testOnly = [{ id: "test", name: "Test picture" }];
  const platforms = [
    [video, "darwin", ""],
    [testOnly, "darwin",
      'No camera found. macOS may be keeping the camera from this program: allow camera access for it in System Settings › ' +
      'Privacy & Security › Camera (and Microphone for sound), then press "Look for cameras again". The test picture ' +
      "works without a camera."],
    [[], "linux",
      "No camera found. Your user may not be allowed to open cameras: add it to the video group (and to audio for " +
      "sound), for example with sudo usermod -aG video,audio $USER, then log out, log in again and press \"Look for " +
      'cameras again". The test picture works without a camera.'],
    [undefined, "windows", 'No camera found. Connect one, then press "Look for cameras again". The test picture works without a camera.'],
  ];
  const why = await page.evaluate((cs) => cs.map(([v, platform]) => noCamera(v, platform)), platforms);
  platforms.forEach(([v, platform, want], i) => assert.equal(why[i], want, `${platform} ${JSON.stringify(v)}`));
});

test("which entry a device list starts on", async () => {
  const cams = [{ id: "test", name: "Test picture" }, { id: "0x1", name: "FaceTime HD Camera" }, { id: "0x2", name: "USB Camera" }];
  const mics = [{ id: "test", name: "Test tone" }, { id: "", name: "No sound" }, { id: "m1", name: "Microphone" }];
  const testCam = [{ id: "test", name: "Test picture" }];
  const fixedMics = [{ id: "test", name: "Test tone" }, { id: "", name: "No sound" }];
  // [list, stored choice, fresh set-up, entry]
  const cases = [
    // Fresh: the first real device, not a test source, not "No sound".
    [cams, "", true, "0x1"],
    [mics, "", true, "m1"],
    // Fresh without a real device: as before, the stored choice when listed, else the first entry.
    [testCam, "", true, "test"],
    [fixedMics, "", true, ""],
    [[], "", true, ""],
    [undefined, "", true, ""],
    // Stored and listed: kept, whatever else is listed.
    [cams, "0x2", false, "0x2"],
    [cams, "test", false, "test"],
    [mics, "", false, ""],
    [mics, "test", false, "test"],
    // Stored and not listed: no entry; the list asks for a choice.
    [cams, "/dev/video7", false, null],
    [testCam, "0x2", false, null],
    [fixedMics, "m1", false, null],
    [undefined, "0x1", false, null],
  ];
  const got = await page.evaluate((cs) => cs.map(([list, current, fresh]) => preselect(list, current, fresh)), cases);
  cases.forEach(([list, current, fresh, want], i) => assert.equal(got[i], want, `${JSON.stringify(list)} ${current} ${fresh}`));
});

test("the next try of a reconnecting run", async () => {
  // [retry_in, tries, line]
  const cases = [
    [0, 0, ""],
    [6, 0, ""],
    [undefined, undefined, ""],
    [6, 2, "Next try in 6 s · try 3"],
    [2, 1, "Next try in 2 s · try 2"],
    [10, 14, "Next try in 10 s · try 15"],
    [0, 3, "Trying again now · try 4"],
    ["x", 1, "Trying again now · try 2"],
  ];
  const got = await page.evaluate((cs) => cs.map(([retryIn, tries]) => retryText({ retry_in: retryIn, tries })), cases);
  cases.forEach(([retryIn, tries, want], i) => assert.equal(got[i], want, `${retryIn} ${tries}`));
});

test("the backup file: size, length, the REC line and the saved line", async () => {
  const sizes = [
    [0, "0 KB"], [499, "0 KB"], [412_300, "412 KB"], [999_499, "999 KB"], [999_500, "1.0 MB"],
    [41_300_000, "41.3 MB"], [99_949_999, "99.9 MB"], [99_950_000, "100 MB"], [812_000_000, "812 MB"],
    [999_499_999, "999 MB"], [999_500_000, "1.0 GB"], [1_400_000_000, "1.4 GB"], [-5, "0 KB"], ["x", "0 KB"],
  ];
  const lengths = [
    [0, "0 s"], [45, "45 s"], [60, "1 min"], [724, "12 min 4 s"], [3600, "1 h"], [3725, "1 h 2 min 5 s"],
    [3605, "1 h 5 s"], [59.9, "59 s"], [undefined, "0 s"],
  ];
  const got = await page.evaluate(([ss, ls]) => [ss.map(([b]) => sizeText(b)), ls.map(([t]) => lengthText(t))],
    [sizes, lengths]);
  sizes.forEach(([b, want], i) => assert.equal(got[0][i], want, `size ${b}`));
  lengths.forEach(([t, want], i) => assert.equal(got[1][i], want, `length ${t}`));

  const file = "2026-12-16_20-00-00.ts";
  const lines = [
    [{ file, path: `/home/me/Videos/brenvola/${file}`, bytes: 812_000_000, seconds: 724 },
      `${file} · 812 MB · 12:04`, `Saved ${file} (12 min 4 s, 812 MB) in /home/me/Videos/brenvola`],
    [{ file, path: `/${file}`, bytes: 41_300_000, seconds: 3725 },
      `${file} · 41.3 MB · 1:02:05`, `Saved ${file} (1 h 2 min 5 s, 41.3 MB) in /`],
    [{ file, path: file, bytes: 0, seconds: 0 }, `${file} · 0 KB · 0:00`, `Saved ${file} (0 s, 0 KB)`],
  ];
  const drawn = await page.evaluate((ls) => ls.map(([f]) => [recText(f), savedText(f)]), lines);
  lines.forEach(([f, rec, saved], i) => assert.deepEqual(drawn[i], [rec, saved], f.path));

  const sentences = [["the backup file was not made", "The backup file was not made."],
    ["the backup file stopped growing: is the disk full?", "The backup file stopped growing: is the disk full?"], ["", ""]];
  const said = await page.evaluate((cs) => cs.map(([t]) => asSentence(t)), sentences);
  sentences.forEach(([t, want], i) => assert.equal(said[i], want, t));
});
