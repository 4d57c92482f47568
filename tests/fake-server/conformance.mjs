// Conformance of the fake Tessarine server with the official SignalR JavaScript client: starts
// the standalone fake, runs every scenario of HubScenarios.hpp against it through the client and
// the fake's "/fake/..." control endpoints, once with the client forced to each transport, and
// exits non-zero when any run disagrees.
// Usage: node conformance.mjs <path of fake-tessarine>   (SCENARIO=name, TRANSPORT=name: run only those)
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

let signalR;
try {
  signalR = await import("@microsoft/signalr");
} catch (e) {
  console.error(`@microsoft/signalr is not installed (run npm ci in tests/): ${e.message}`);
  process.exit(77);
}

const fakePath = process.argv[2];
if (!fakePath) {
  console.error("usage: node conformance.mjs <fake-tessarine>");
  process.exit(2);
}

const KeepAliveMs = 200;
const Token = "conformance-token";

const fake = spawn(fakePath, ["--port", "0", "--keep-alive-ms", String(KeepAliveMs)], {
  stdio: ["ignore", "pipe", "inherit"],
});
// The official client can leave a rejection unhandled for a moment: a handshake error that comes
// over the event stream or a poll before the answer to the handshake's POST rejects a promise it
// awaits only after that answer. Node would end the whole run for it; a rejection still unhandled
// when a scenario ends is that scenario's failure.
const unhandled = new Map();
process.on("unhandledRejection", (reason, promise) => unhandled.set(promise, reason));
process.on("rejectionHandled", (promise) => unhandled.delete(promise));

// However this script ends (a crash of the client included), the fake goes with it: left behind it
// would hold the output open and hang whoever waits for it.
process.on("exit", () => {
  if (fake.exitCode === null && fake.signalCode === null) fake.kill("SIGKILL");
});
const baseUrl = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: fake.stdout });
  lines.on("line", (line) => {
    const m = /^listening on (\S+)/.exec(line);
    if (m) resolve(m[1]);
  });
  fake.once("exit", (code) => reject(new Error(`fake-tessarine exited with ${code}`)));
  setTimeout(() => reject(new Error("fake-tessarine did not say where it listens within 30 s")), 30000).unref();
});
const hubUrl = `${baseUrl}/hubs/sessions`;

// The transport of the run under way; each scenario runs once per transport.
const Transports = ["WebSockets", "ServerSentEvents", "LongPolling"];
let transport = Transports[0];

// Bounded, so that a fake that stopped answering fails the run with the endpoint's name.
async function control(path, body) {
  const response = await fetch(`${baseUrl}/fake/${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  }).catch((e) => { throw new Error(`/fake/${path}: ${e.message}`); });
  const text = await response.text();
  if (!response.ok) {
    throw new Error(`/fake/${path} answered ${response.status}: ${text}`);
  }
  return text ? JSON.parse(text) : null;
}

function connect(options = {}) {
  const allowed = options.transports ?? [transport];
  const builder = new signalR.HubConnectionBuilder()
    .withUrl(hubUrl, {
      accessTokenFactory: () => Token,
      transport: allowed.reduce((flags, name) => flags | signalR.HttpTransportType[name], 0),
      skipNegotiation: false,
    })
    .configureLogging(signalR.LogLevel.None);
  if (options.reconnect !== false) {
    builder.withAutomaticReconnect([0, 100, 100, 100]);
  }
  const connection = builder.build();
  connection.serverTimeoutInMilliseconds = options.serverTimeoutMs ?? 30000;
  connection.keepAliveIntervalInMilliseconds = options.keepAliveMs ?? 15000;
  return connection;
}

function eventOnce(register) {
  return new Promise((resolve) => register((...args) => resolve(args)));
}

function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the connection, runs body and stops the connection afterwards, whatever body did.
async function whileStarted(connection, body) {
  await connection.start();
  try {
    return await body();
  } finally {
    await connection.stop();
  }
}

// The client's stop can return before the fake has read its last frames; a record is settled once closed.
async function settledConnections() {
  for (;;) {
    const all = await control("connections");
    if (all.every((c) => !c.open)) return all;
    await delay(10);
  }
}

async function handshakes() {
  return (await control("connections")).filter((c) => c.handshake_done).length;
}

// Each entry's name is one of HubScenarios.hpp; keep the two lists equal.
const scenarios = [];
const scenario = (name, run) => scenarios.push({ name, run });

scenario("connect", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const open = (await control("connections")).filter((c) => c.open);
    assert.equal(open.length, 1);
    assert.equal(open[0].transport, transport);
    assert.equal(open[0].bearer_token, Token);
    assert.equal(open[0].negotiate_bearer_token, Token);
    assert.equal(open[0].handshake_done, true);
    assert.equal(connection.state, signalR.HubConnectionState.Connected);
  });
  const closed = await settledConnections();
  // Over the HTTP transports the client's close message is a POST that races the end it starts at
  // the same time (the stream closed, the DELETE), and a real server forgets the connection at
  // that end: it may never arrive.
  if (transport === "WebSockets") {
    assert.equal(closed.at(-1).client_sent_close, true, "a stop sends a close message");
  }
});

scenario("invoke-with-result", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    assert.equal(await connection.invoke("DaemonPing"), true);
    await control("answer", { method: "EndAgentSession", result: { generate_whats_done: true, session_id: "s-1" }, once: true });
    assert.deepEqual(await connection.invoke("EndAgentSession", "a-1", "completed"),
      { generate_whats_done: true, session_id: "s-1" });
    const [call] = await control("calls?method=EndAgentSession");
    assert.deepEqual(call.arguments, ["a-1", "completed"]);
    assert.equal(typeof call.invocation_id, "string");
  });
});

scenario("invoke-without-result", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const result = await connection.invoke("AgentUnregistered", { agent_id: "a-2" });
    assert.ok(result === null || result === undefined);
    const [call] = await control("calls?method=AgentUnregistered");
    assert.deepEqual(call.arguments, [{ agent_id: "a-2" }]);
  });
});

scenario("invoke-error", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const reason = "DAEMON_NAME_IN_USE: 'box' is connected from another machine";
    await control("answer", { method: "DaemonConnect", error: reason, once: true });
    await assert.rejects(connection.invoke("DaemonConnect", { name: "box" }), (e) => e.message === reason);
    await control("answer", { method: "DaemonConnect", error: "Registration is closed", once: true });
    await assert.rejects(connection.invoke("DaemonConnect", { name: "box" }), (e) => e.message === "Registration is closed");
    assert.equal(await connection.invoke("DaemonConnect", { name: "box" }), null);
  });
});

scenario("invoke-late-answer", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    await control("answer", { method: "DaemonPing", result: false, delay_ms: 300, once: true });
    const started = Date.now();
    assert.equal(await connection.invoke("DaemonPing"), false);
    assert.ok(Date.now() - started >= 250, "the answer waited for its delay");
  });
});

scenario("send-in-order", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const chunks = Array.from({ length: 50 }, (_, i) => ({ agent_id: "a-3", base64_data: Buffer.from(`chunk ${i}`).toString("base64") }));
    for (const chunk of chunks) {
      await connection.send("SendTerminalOutput", chunk);
    }
    await control("wait-call", { method: "SendTerminalOutput", count: chunks.length, timeout_ms: 5000 });
    const calls = await control("calls?method=SendTerminalOutput");
    assert.deepEqual(calls.map((c) => c.arguments[0]), chunks);
    assert.ok(calls.every((c) => c.invocation_id === null), "a send carries no invocation id");
  });
});

scenario("server-call-without-result", async () => {
  const connection = connect();
  const launch = { agent_id: "a-4", prompt: "hello", repo_path: "/work/repo" };
  const received = eventOnce((resolve) => connection.on("LaunchAgent", resolve));
  const keys = [];
  let bothKeys;
  const keysArrived = new Promise((resolve) => { bothKeys = resolve; });
  connection.on("SendSpecialKey", (agentId, key) => {
    keys.push([agentId, key]);
    if (keys.length === 2) bothKeys();
  });
  await whileStarted(connection, async () => {
    assert.equal((await control("send", { method: "LaunchAgent", arguments: [launch] })).reached, 1);
    assert.deepEqual(await within(received, 5000, "LaunchAgent"), [launch]);
    await control("send", { method: "SendSpecialKey", arguments: ["a-4", "Escape"] });
    await control("send", { method: "SendSpecialKey", arguments: ["a-4", "Enter"] });
    await within(keysArrived, 5000, "SendSpecialKey");
    assert.deepEqual(keys, [["a-4", "Escape"], ["a-4", "Enter"]]);
  });
});

scenario("server-call-with-result", async () => {
  const connection = connect();
  connection.on("FindRepoForRemote", (request) => [`/work/${request.remote_url.split("/").pop()}`]);
  connection.on("PrepareEval", async () => { await delay(50); return { success: true, error: null }; });
  await whileStarted(connection, async () => {
    const found = await control("invoke", { method: "FindRepoForRemote", arguments: [{ remote_url: "git@example.test:org/repo" }] });
    assert.deepEqual(found, { result: ["/work/repo"] });
    const prepared = await control("invoke", { method: "PrepareEval", arguments: [{ session_id: "s-2" }] });
    assert.deepEqual(prepared, { result: { success: true, error: null } });
  });
});

scenario("server-call-handler-error", async () => {
  const connection = connect();
  connection.on("RunQuestion", () => { throw new Error("judge unavailable"); });
  await whileStarted(connection, async () => {
    const failed = await control("invoke", { method: "RunQuestion", arguments: [{}] });
    assert.ok(typeof failed.error === "string" && failed.error.includes("judge unavailable"), JSON.stringify(failed));
    const unknown = await control("invoke", { method: "FinalizeEval", arguments: [{}] });
    assert.equal(typeof unknown.error, "string", "a call without a handler is answered with an error");
  });
});

scenario("server-pings", async () => {
  // The client gives up after 1.5 s of silence; only the fake's pings (every 200 ms) keep it open.
  // Over long polling the client runs neither the time-out nor pings of its own: the polls keep it alive.
  const connection = connect({ reconnect: false, serverTimeoutMs: 1500, keepAliveMs: 250 });
  let closed = null;
  connection.onclose((e) => { closed = e ?? new Error("closed"); });
  await whileStarted(connection, async () => {
    await delay(3500);
    assert.equal(closed, null, `closed: ${closed?.message}`);
    assert.equal(connection.state, signalR.HubConnectionState.Connected);
    const open = (await control("connections")).filter((c) => c.open);
    if (transport !== "LongPolling") {
      assert.ok(open[0].pings_received >= 3, `the client's own pings reached the fake (${open[0].pings_received})`);
    }
  });
});

scenario("server-close-with-reconnect", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const before = await handshakes();
    const reconnecting = eventOnce((resolve) => connection.onreconnecting(resolve));
    const reconnected = eventOnce((resolve) => connection.onreconnected(resolve));
    assert.equal((await control("close", { error: "server restarting", allow_reconnect: true })).closed, 1);
    const [error] = await within(reconnecting, 5000, "reconnecting");
    assert.equal(error.message, "Server returned an error on close: server restarting");
    await within(reconnected, 5000, "reconnected");
    assert.equal(await handshakes(), before + 1);
    assert.equal(await connection.invoke("DaemonPing"), true);
  });
});

scenario("server-close-without-reconnect", async () => {
  const connection = connect();
  let reconnecting = false;
  connection.onreconnecting(() => { reconnecting = true; });
  const closed = eventOnce((resolve) => connection.onclose(resolve));
  await connection.start();
  const before = await handshakes();
  await control("close", { error: "daemon retired" });
  const [error] = await within(closed, 5000, "close");
  assert.equal(error.message, "Server returned an error on close: daemon retired");
  await delay(300);
  assert.equal(reconnecting, false);
  assert.equal(await handshakes(), before);
  assert.equal(connection.state, signalR.HubConnectionState.Disconnected);
});

scenario("dropped-connection", async () => {
  const connection = connect();
  await whileStarted(connection, async () => {
    const reconnected = eventOnce((resolve) => connection.onreconnected(resolve));
    assert.equal((await control("drop", {})).dropped, 1);
    await within(reconnected, 5000, "reconnected after a drop");
    assert.equal(await connection.invoke("DaemonPing"), true);
  });
});

scenario("negotiate-redirect", async () => {
  await control("negotiate-answer", { body: { url: hubUrl, accessToken: "redirected-token" } });
  const connection = connect({ reconnect: false });
  await whileStarted(connection, async () => {
    const open = (await control("connections")).filter((c) => c.open);
    assert.equal(open.length, 1);
    assert.equal(open[0].negotiate_bearer_token, "redirected-token");
    assert.equal(open[0].bearer_token, "redirected-token");
    assert.equal(await connection.invoke("DaemonPing"), true);
  });
});

scenario("refused-negotiate", async () => {
  await control("refuse", { count: 1, status: 503 });
  const connection = connect({ reconnect: false });
  await assert.rejects(connection.start(), /503/);
  await connection.start();
  await connection.stop();
});

scenario("handshake-failure", async () => {
  await control("fail-handshake", { count: 1, error: "protocol refused by test" });
  const connection = connect({ reconnect: false });
  await assert.rejects(connection.start(), /Server returned handshake error: protocol refused by test/);
  await connection.start();
  await connection.stop();
});

scenario("transport-fallback", async () => {
  // The client may use every transport; each one the fake offers ahead of the run's transport fails
  // to start, so the client falls back to it, negotiating again after each failure.
  const ahead = Transports.slice(0, Transports.indexOf(transport));
  if (ahead.includes("WebSockets")) await control("refuse-upgrade", { count: 1, status: 400 });
  if (ahead.includes("ServerSentEvents")) await control("refuse-event-stream", { count: 1, status: 400 });
  const before = (await control("connections")).length;
  const connection = connect({ reconnect: false, transports: ["WebSockets", "ServerSentEvents", "LongPolling"] });
  await whileStarted(connection, async () => {
    const open = (await control("connections")).filter((c) => c.open);
    assert.deepEqual(open.map((c) => c.transport), [transport]);
    assert.equal(await connection.invoke("DaemonPing"), true);
  });
  const after = (await control("connections")).length;
  assert.equal(after - before, 1, "a transport that failed to start left no connection behind");
});

let failed = 0;
let runs = 0;
try {
  for (transport of Transports) {
    if (process.env.TRANSPORT && process.env.TRANSPORT !== transport) continue;
    for (const { name, run } of scenarios) {
      if (process.env.SCENARIO && process.env.SCENARIO !== name) continue;
      await control("clear", {});
      await control("transports", { transports: Transports });
      runs++;
      try {
        await within(run(), 20000, `${transport} ${name}`);
        await delay(0);
        const left = [...unhandled.values()].map((r) => r?.message ?? String(r));
        unhandled.clear();
        assert.deepEqual(left, [], "no rejection was left unhandled");
        const errors = await control("protocol-errors");
        assert.deepEqual(errors, [], "the official client broke no protocol rule of the fake");
        console.log(`ok ${transport} ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${transport} ${name}: ${e.stack ?? e}`);
      }
    }
  }
} finally {
  fake.kill("SIGTERM");
}
const code = await within(new Promise((resolve) => fake.once("exit", (c) => resolve(c))), 30000, "the fake to stop")
  .catch((e) => { fake.kill("SIGKILL"); return e.message; });
if (code !== 0) {
  console.log(`FAIL fake-tessarine exited with ${code}`);
  failed++;
}
console.log(failed ? `${failed} of ${runs} run(s) failed` : `all ${runs} runs passed`);
process.exit(failed ? 1 : 0);
