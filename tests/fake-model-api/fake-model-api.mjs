// Fake model APIs for the real agent programs, on 127.0.0.1 only: the Messages API (POST
// /v1/messages, streamed as server-sent events) for `claude` and the Responses API (POST
// /v1/responses, streamed) for `codex`. Each request is appended to the record file as one JSON
// line, so a test reads what the program sent (model, effort, tools offered, the conversation).
//
// The "model" follows directives in the user's text, one a line:
//   FAKE-BASH: <command>           a Bash tool call (claude) or an exec_command call (codex)
//   FAKE-ESCALATE: <command>       codex: an exec_command call that asks to run outside the sandbox
//   FAKE-TOOL: <name> <json>       a call of any offered tool with that input
//   FAKE-ANSWER: <json>            the answer: through the StructuredOutput tool when the request
//                                  offers it (a --json-schema run), else as text
// The newest user text holding directives is the plan: one call a turn, in order, then the answer
// in plain text (quoting the last tool result when no FAKE-ANSWER gives it). Without directives a
// request that offers StructuredOutput gets the smallest answer its schema accepts, with texts
// "fake <member>"; one without tools (the program's own side tasks, such as a title) gets a short
// text, or such an object when it asks for a JSON schema.
//
// Usage: node fake-model-api.mjs --record <file> --url-file <file>
// The base URL ("http://127.0.0.1:<port>") is written to the URL file once the port listens.
import { createServer } from "node:http";
import { appendFileSync, renameSync, writeFileSync } from "node:fs";

function option(name) {
  const index = process.argv.indexOf(name);
  return index < 0 ? undefined : process.argv[index + 1];
}
const recordFile = option("--record");
const urlFile = option("--url-file");
if (!recordFile || !urlFile) {
  console.error("usage: node fake-model-api.mjs --record <file> --url-file <file>");
  process.exit(2);
}
let serial = 0;

function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((part) => {
      if (typeof part === "string") return part;
      if (part.type === "text" || part.type === "input_text") return part.text ?? "";
      return "";
    })
    .join("\n");
}

// The directives of one text, in order.
function directivesIn(text) {
  const found = [];
  for (const line of text.split("\n")) {
    const m = /^\s*(FAKE-BASH|FAKE-ESCALATE|FAKE-TOOL|FAKE-ANSWER):\s?(.*)$/.exec(line);
    if (m) found.push({ kind: m[1], value: m[2].trim() });
  }
  return found;
}

// The directives of the newest user text that holds any, and how many turns the model has taken
// since (the items after it that `isTurn` counts). A prompt typed later starts a plan of its own;
// text the program adds (reminders, tool results) holds no directives and changes nothing.
function planState(items, isUserText, textOfItem, isTurn) {
  for (let i = items.length - 1; i >= 0; --i) {
    if (!isUserText(items[i])) continue;
    const directives = directivesIn(textOfItem(items[i]));
    if (directives.length) return { directives, turn: items.slice(i + 1).filter(isTurn).length };
  }
  return { directives: [], turn: 0 };
}

function toolCallOf(directive) {
  if (directive.kind === "FAKE-TOOL") {
    const space = directive.value.indexOf(" ");
    const name = space < 0 ? directive.value : directive.value.slice(0, space);
    const input = space < 0 ? {} : JSON.parse(directive.value.slice(space + 1));
    return { name, input };
  }
  return { name: "Bash", input: { command: directive.value, description: "run what the test asked for" } };
}

// The steps of the plan: the tool calls, then the answer (structured when a schema tool is offered).
function planOf(directives, toolNames) {
  const steps = [];
  let answer = null;
  for (const d of directives) {
    if (d.kind === "FAKE-ANSWER") answer = d.value;
    else steps.push({ call: d });
  }
  if (answer !== null && toolNames.includes("StructuredOutput"))
    steps.push({ call: { kind: "FAKE-TOOL", value: `StructuredOutput ${answer}` } });
  steps.push({ text: answer });
  return steps;
}

function record(entry) {
  appendFileSync(recordFile, JSON.stringify({ serial: ++serial, ...entry }) + "\n");
}

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
  for (const [event, data] of events) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

const usage = { input_tokens: 100, output_tokens: 20, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };

// The smallest value a JSON schema accepts, with "fake <name>" for its texts.
function fill(schema, name = "answer") {
  const type = Array.isArray(schema.type) ? schema.type[0] : schema.type;
  if (schema.enum) return schema.enum[0];
  if (type === "object") {
    const answer = {};
    for (const member of schema.required ?? []) answer[member] = fill(schema.properties?.[member] ?? {}, member);
    return answer;
  }
  if (type === "array") return [];
  if (type === "integer" || type === "number") return schema.minimum ?? 1;
  if (type === "boolean") return false;
  if (type === "null") return null;
  return `fake ${name}`;
}

// A side task's answer: plain text, or an object of its schema when it asks for one.
function sideAnswer(format) {
  return format?.type === "json_schema" ? JSON.stringify(fill(format.schema ?? {})) : "Fake model here.";
}

function messagesReply(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const toolNames = (body.tools ?? []).map((t) => t.name);
  const { directives, turn } = planState(messages, (m) => m.role === "user", (m) => textOf(m.content),
                                         (m) => m.role === "assistant");
  // Requests without tools are the program's own side tasks (a title); they get a plain answer.
  if (!toolNames.length) return [{ type: "text", text: sideAnswer(body.output_config?.format) }];
  const schemaTool = (body.tools ?? []).find((t) => t.name === "StructuredOutput");
  if (!directives.length && schemaTool)
    directives.push({ kind: "FAKE-ANSWER", value: JSON.stringify(fill(schemaTool.input_schema ?? {})) });
  if (!directives.length) return [{ type: "text", text: "Fake model here." }];
  const plan = planOf(directives, toolNames);
  const step = plan[Math.min(turn, plan.length - 1)];
  if (step.call) {
    const { name, input } = toolCallOf(step.call);
    return [{ type: "tool_use", id: `toolu_fake_${serial}`, name, input }];
  }
  // The last tool result, quoted so that the terminal shows what the call did.
  let last = "";
  for (const message of messages)
    if (message.role === "user" && Array.isArray(message.content))
      for (const part of message.content)
        if (part.type === "tool_result") last = textOf(part.content) || String(part.content ?? "");
  return [{ type: "text", text: step.text ?? `Finished. Last tool result: ${last.slice(0, 300)}` }];
}

function handleMessages(body, res) {
  const content = messagesReply(body);
  const stopReason = content.some((c) => c.type === "tool_use") ? "tool_use" : "end_turn";
  const id = `msg_fake_${serial}`;
  const model = body.model ?? "fake";
  const events = [["message_start", { type: "message_start", message: { id, type: "message", role: "assistant", model,
    content: [], stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 } } }]];
  content.forEach((block, index) => {
    if (block.type === "text") {
      events.push(["content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: block.text } }]);
    } else {
      events.push(["content_block_start", { type: "content_block_start", index,
        content_block: { type: "tool_use", id: block.id, name: block.name, input: {} } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index,
        delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) } }]);
    }
    events.push(["content_block_stop", { type: "content_block_stop", index }]);
  });
  events.push(["message_delta", { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null },
                                  usage: { output_tokens: usage.output_tokens } }]);
  events.push(["message_stop", { type: "message_stop" }]);
  sse(res, events);
}

// codex: the input items; a call's output comes back as a function_call_output item. The
// program's shell tool is exec_command, its sandbox escape asked for with "require_escalated".
function responsesReply(body) {
  const input = Array.isArray(body.input) ? body.input : [];
  const state = planState(input, (i) => i.role === "user", (i) => textOf(i.content),
                          (i) => i.type === "function_call_output");
  const directives = state.directives.filter((d) => d.kind !== "FAKE-ANSWER");
  const turn = state.turn;
  const tools = (body.tools ?? []).map((t) => t.name ?? t.type);
  if (directives.length && tools.length && turn < directives.length) {
    const d = directives[turn];
    const args = { cmd: d.value };
    if (d.kind === "FAKE-ESCALATE")
      Object.assign(args, { sandbox_permissions: "require_escalated", justification: "the test asks for it" });
    return { type: "function_call", id: `fc_fake_${serial}`, call_id: `call_fake_${serial}`, name: "exec_command",
             arguments: JSON.stringify(args), status: "completed" };
  }
  const outputs = input.filter((i) => i.type === "function_call_output");
  const last = outputs.length ? String(outputs[outputs.length - 1].output ?? "") : "";
  const text = directives.length && tools.length ? `Finished. Last tool result: ${last.slice(0, 300)}`
                                                 : sideAnswer(body.text?.format);
  return { type: "message", id: `msg_fake_${serial}`, role: "assistant", status: "completed",
           content: [{ type: "output_text", text, annotations: [] }] };
}

function handleResponses(body, res) {
  const item = responsesReply(body);
  const id = `resp_fake_${serial}`;
  const base = { id, object: "response", created_at: Math.floor(Date.now() / 1000), model: body.model ?? "fake" };
  const events = [["response.created", { type: "response.created", response: { ...base, status: "in_progress", output: [] } }],
                  ["response.output_item.added", { type: "response.output_item.added", output_index: 0,
                                                   item: { ...item, status: "in_progress" } }]];
  if (item.type === "message")
    events.push(["response.output_text.delta", { type: "response.output_text.delta", item_id: item.id, output_index: 0,
                                                 content_index: 0, delta: item.content[0].text }]);
  events.push(["response.output_item.done", { type: "response.output_item.done", output_index: 0, item }]);
  events.push(["response.completed", { type: "response.completed", response: { ...base, status: "completed",
    output: [item], usage: { input_tokens: 100, input_tokens_details: { cached_tokens: 0 }, output_tokens: 20,
                             output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 120 } } }]);
  sse(res, events);
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = null;
    }
    const path = req.url.split("?")[0];
    record({ method: req.method, url: req.url, path, headers: req.headers, body: body ?? raw });
    try {
      if (req.method === "POST" && path.endsWith("/messages")) {
        handleMessages(body ?? {}, res);
      } else if (req.method === "POST" && path.endsWith("/responses")) {
        handleResponses(body ?? {}, res);
      } else {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `no route ${path}` } }));
      }
    } catch (e) {
      res.writeHead(500, { "content-type": "application/json" });
      res.end(JSON.stringify({ type: "error", error: { type: "api_error", message: String(e) } }));
    }
  });
});
server.listen(0, "127.0.0.1", () => {
  // Whole or not at all: the test polls for the file.
  writeFileSync(`${urlFile}.tmp`, `http://127.0.0.1:${server.address().port}`);
  renameSync(`${urlFile}.tmp`, urlFile);
});
// Streams the programs keep open would hold a graceful close; nothing is lost by ending at once.
process.on("SIGTERM", () => process.exit(0));
