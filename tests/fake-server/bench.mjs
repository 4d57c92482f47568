// The official JavaScript hub client against a fake with its control endpoints, forced to one
// transport, doing what the C++ hub client's bench does: send throughput (batches of sends queued
// without waiting, until the fake has recorded them all) and the latency of sequential invocations.
// Prints one JSON object.
// Usage: node bench.mjs <base url of the fake> <WebSockets|ServerSentEvents|LongPolling> [sends] [invokes]
import * as signalR from "@microsoft/signalr";

const [baseUrl, transportName, sendArg, invokeArg] = process.argv.slice(2);
const transport = signalR.HttpTransportType[transportName ?? ""];
if (!baseUrl || transport === undefined) {
  console.error("usage: node bench.mjs <base url> <WebSockets|ServerSentEvents|LongPolling> [sends] [invokes]");
  process.exit(2);
}
const Sends = Number(sendArg ?? 20000);
const Invokes = Number(invokeArg ?? 5000);
const Batch = 1000;
const Warmup = 200;

async function control(path, body) {
  const response = await fetch(`${baseUrl}/fake/${path}`, { method: "POST", body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`/fake/${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

const connection = new signalR.HubConnectionBuilder()
  .withUrl(`${baseUrl}/hubs/sessions`, { transport })
  .configureLogging(signalR.LogLevel.None)
  .build();
await connection.start();

// The same messages as the C++ bench's.
const chunk = { agent_id: "0123456789abcdef", data: "G1szMm1oZWxsbyB3b3JsZBtbMG0NCg==" };
const status = { agent_id: "a", status: "Running" };
try {
  for (let i = 0; i < Warmup; i++) await connection.invoke("AgentStatusChanged", status);
  await control("clear", {});

  const sendStart = process.hrtime.bigint();
  for (let sent = 0; sent < Sends; sent += Batch) {
    const batch = [];
    for (let i = sent; i < Math.min(Sends, sent + Batch); i++) batch.push(connection.send("SendTerminalOutput", chunk));
    await Promise.all(batch);
  }
  await control("wait-call", { method: "SendTerminalOutput", count: Sends, timeout_ms: 120000 });
  const sendSeconds = Number(process.hrtime.bigint() - sendStart) / 1e9;

  const latencies = new Float64Array(Invokes);
  for (let i = 0; i < Invokes; i++) {
    const start = process.hrtime.bigint();
    await connection.invoke("AgentStatusChanged", status);
    latencies[i] = Number(process.hrtime.bigint() - start) / 1e3;
  }
  latencies.sort();
  const at = (q) => latencies[Math.min(Invokes - 1, Math.floor(q * Invokes))];
  console.log(JSON.stringify({
    transport: transportName,
    sends: Sends,
    send_messages_per_second: Math.round(Sends / sendSeconds),
    invokes: Invokes,
    invoke_p50_us: Math.round(at(0.5)),
    invoke_p99_us: Math.round(at(0.99)),
  }));
} finally {
  await connection.stop();
}
