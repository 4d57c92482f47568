// The official JavaScript hub client against the standalone fake over loopback: send throughput
// (messages until the fake has recorded them all) and the latency of sequential invocations.
// Prints one JSON object. Usage: node bench.mjs <path of fake-tessarine> [sends] [invokes]
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as signalR from "@microsoft/signalr";

const [fakePath, sendArg, invokeArg] = process.argv.slice(2);
const Sends = Number(sendArg ?? 20000);
const Invokes = Number(invokeArg ?? 5000);
const Warmup = 200;

const fake = spawn(fakePath, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
const baseUrl = await new Promise((resolve, reject) => {
  createInterface({ input: fake.stdout }).on("line", (line) => {
    const m = /^listening on (\S+)/.exec(line);
    if (m) resolve(m[1]);
  });
  fake.once("exit", (code) => reject(new Error(`fake-tessarine exited with ${code}`)));
});

async function control(path, body) {
  const response = await fetch(`${baseUrl}/fake/${path}`, { method: "POST", body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`/fake/${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

const connection = new signalR.HubConnectionBuilder()
  .withUrl(`${baseUrl}/hubs/sessions`, { transport: signalR.HttpTransportType.WebSockets })
  .configureLogging(signalR.LogLevel.None)
  .build();
await connection.start();

const chunk = { agent_id: "bench-agent", base64_data: Buffer.alloc(96, 7).toString("base64") };
try {
  for (let i = 0; i < Warmup; i++) await connection.invoke("DaemonPing");
  await control("clear", {});

  const sendStart = process.hrtime.bigint();
  for (let i = 0; i < Sends; i++) await connection.send("SendTerminalOutput", chunk);
  await control("wait-call", { method: "SendTerminalOutput", count: Sends, timeout_ms: 120000 });
  const sendSeconds = Number(process.hrtime.bigint() - sendStart) / 1e9;

  const latencies = new Float64Array(Invokes);
  for (let i = 0; i < Invokes; i++) {
    const start = process.hrtime.bigint();
    await connection.invoke("DaemonPing");
    latencies[i] = Number(process.hrtime.bigint() - start) / 1e3;
  }
  latencies.sort();
  const at = (q) => latencies[Math.min(Invokes - 1, Math.floor(q * Invokes))];
  console.log(JSON.stringify({
    sends: Sends,
    send_messages_per_second: Math.round(Sends / sendSeconds),
    invokes: Invokes,
    invoke_p50_us: Math.round(at(0.5)),
    invoke_p99_us: Math.round(at(0.99)),
  }));
} finally {
  await connection.stop();
  fake.kill("SIGTERM");
}
