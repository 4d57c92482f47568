// The stand-in companion's tool server ("velmorant mcp judge|review ..."): the Model Context
// Protocol over standard input and output, one JSON-RPC message a line. It offers the judge's six
// tools or the reviewer's four and answers every call with a short fixed text; each message it
// gets is appended to the record file.
// Usage: node tool-server.mjs <record file> mcp <judge|review> [options]
import { createInterface } from "node:readline";
import { appendFileSync } from "node:fs";

const [recordFile, , mode, ...options] = process.argv.slice(2);
const names = mode === "review"
  ? ["get_pr_summary", "get_file_context", "search_context", "get_transcript"]
  : ["get_session_recap", "get_session_errors", "get_transcript", "get_session_summary", "search_session",
     "get_tool_result"];
const tools = names.map((name) => ({
  name,
  description: `The stand-in's ${name}.`,
  inputSchema: { type: "object", properties: { session_id: { type: "string" } }, additionalProperties: true },
}));

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
}

createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  appendFileSync(recordFile, JSON.stringify({ mode, options, message }) + "\n");
  const { id, method, params } = message;
  if (id === undefined) return; // a notification
  if (method === "initialize") {
    send({ id, result: { protocolVersion: params?.protocolVersion ?? "2025-06-18", capabilities: { tools: {} },
                         serverInfo: { name: "velmorant-stand-in", version: "1.0.0" } } });
  } else if (method === "tools/list") {
    send({ id, result: { tools } });
  } else if (method === "tools/call") {
    send({ id, result: { content: [{ type: "text", text: `stand-in ${params?.name}: the session fixed one bug` }] } });
  } else if (method === "ping") {
    send({ id, result: {} });
  } else {
    send({ id, error: { code: -32601, message: `no method ${method}` } });
  }
});
