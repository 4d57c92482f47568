// The soak run of `./dev soak`: the built daemon against the standalone fake server with fake agents for
// some minutes, in a temporary home, then a report and its checks (exit code 1 when one fails).
// One process, one event loop: every step below runs on it, so the shared records need no locks.
//
// node soak.mjs --minutes N --daemon BIN --fake-server BIN --fake-agent BIN --fake-judge-dir DIR --out DIR
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const options = parseArguments(process.argv.slice(2));
for (const key of ['daemon', 'fake-server', 'fake-agent', 'fake-judge-dir']) {
    if (!options[key]) {
        console.error(`soak: --${key} is missing`);
        process.exit(2);
    }
    options[key] = path.resolve(options[key]);
}
const minutes = Number(options.minutes ?? 10);
if (!(minutes > 0)) {
    console.error('soak: the minutes must be a positive number');
    process.exit(2);
}
const AgentsAlive = 20;
const MaxAgents = 30;                 // room for agents still ending beside the 20 live ones
const SampleEveryMs = 10_000;
const FaultEveryMs = 60_000;
const EvalEveryMs = 120_000;          // halfway between two faults, so a restart rarely cuts one short
const PingLateMs = 8_000;             // the daemon pings every 7 s; a gap over 8 s is late
const MemoryGrowthLimit = 1.10;
const FloodBytes = 4 * 1024 * 1024;   // what a "binary" agent writes before it exits
const AgentOverdueMs = 240_000;       // an agent past its plan by this much is stopped, then counted stuck
const SelfEndWithinMs = 120_000;      // an agent that ends by itself is due by then

// Each plan: the fake agent's scenario (named in the prompt), how long it lives, whether it is typed
// into, and how it ends: "stop" (StopAgent), "exit" (it is typed "/exit"), "self" (it ends by itself).
const Plans = [
    { name: 'echo-stop', scenario: 'echo', weight: 4, life: [15, 45], input: true, end: 'stop' },
    { name: 'echo-exit', scenario: 'echo', weight: 3, life: [10, 40], input: true, end: 'exit' },
    { name: 'idle', scenario: 'silent', weight: 3, life: [30, 90], input: false, end: 'stop' },
    { name: 'flood', scenario: 'binary', weight: 3, life: [0, 0], input: false, end: 'self' },
    { name: 'flood-lines', scenario: 'flood', weight: 2, life: [0, 0], input: false, end: 'self' },
    { name: 'flood-stopped', scenario: 'binary', weight: 1, life: [1, 3], input: false, end: 'stop' },
    { name: 'permission', scenario: 'perm', weight: 1, life: [10, 20], input: true, end: 'exit' },
    { name: 'ignores-exit', scenario: 'ignore-exit', weight: 1, life: [5, 15], input: true, end: 'stop' },
    { name: 'fails', scenario: 'early:1:3000', weight: 1, life: [0, 0], input: false, end: 'self' },
];

// What the fake server answers for an evaluation's recorded session.
const EvalContext = JSON.stringify({
    session_id: 'soak-session', session_chain: ['soak-session'],
    trace: [{ kind: 'user_message', timestamp: '2026-01-01T00:00:00Z', text: 'fix it' },
        { kind: 'assistant_message', timestamp: '2026-01-01T00:00:02Z', text: 'done' }],
    compaction: { threshold_bytes: 0, entries: 2, tool_results_total: 0, tool_results_truncated: 0, bytes_saved: 0 },
});

const startedAt = Date.now();
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorant-soak-'));
const home = path.join(root, 'home');
const repo = path.join(home, 'src', 'project');
const origin = path.join(root, 'origin.git');
const out = path.resolve(options.out ?? 'build/soak');
let random = 0x2545f491;

const record = {
    samples: [], idleBefore: null, idleAfter: null,
    launched: 0, registered: 0, ended: 0, endedUnseen: 0, launchFailed: 0, launchesNotSent: 0, stuck: [],
    plans: {}, serverBytes: 0, replayConnections: 0, floodWritten: 0, floodSeen: 0, floodAgents: 0,
    permissionsAsked: 0, permissionsAnswered: 0, permissionAgents: 0,
    evalsStarted: 0, evalsFinished: 0, evalsFailed: [], faults: [],
    pings: 0, pingGaps: [], latePings: [], connections: 0, protocolErrors: [], launchLatencies: [],
};
const agents = new Map();             // id -> { plan, launchedAt, endAt, registered, ended, bytes, text, ... }
const connections = new Map();        // "<server run>:<serial>" -> { connectAt, pingTimes }
let daemon = null;
let daemonExit = null;
let daemonEnded = null;               // how and when the daemon ended, once it has
let server = null;
let serverRun = 0;
let port = 0;
let nextAgent = 0;
let cleaningUp = false;

process.on('SIGINT', () => abort('interrupted'));
process.on('SIGTERM', () => abort('terminated'));

try {
    fs.mkdirSync(out, { recursive: true });
    setUp();
    await startServer();
    await startDaemon();
    await warmUp();
    record.idleBefore = await settledSample();
    await soak(minutes * 60_000);
    await windDown();
    record.idleAfter = await settledSample();
    await stopDaemon();
    const leftovers = findLeftovers();
    const failures = checks(leftovers);
    const report = render(leftovers, failures);
    process.stdout.write(report);
    fs.writeFileSync(path.join(out, 'report.txt'), report);
    await cleanUp();
    process.exit(failures.length === 0 ? 0 : 1);
} catch (error) {
    console.error(`soak: ${error?.stack ?? error}`);
    await cleanUp();
    process.exit(1);
}

// ---- Set-up: a repository with a bare origin, the fake judge first on PATH, a home of the run's own.

function setUp() {
    fs.mkdirSync(repo, { recursive: true });
    git(root, 'init', '-q', '--bare', '-b', 'main', origin);
    git(repo, 'init', '-q', '-b', 'main');
    fs.writeFileSync(path.join(repo, 'README.md'), 'soak\n');
    git(repo, 'add', '-A');
    git(repo, '-c', 'user.name=soak', '-c', 'user.email=soak@localhost', 'commit', '-q', '-m', 'first');
    git(repo, 'remote', 'add', 'origin', origin);
    git(repo, 'push', '-q', '-u', 'origin', 'main');
}

function git(cwd, ...args) {
    return execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, HOME: home, GIT_TERMINAL_PROMPT: '0' } });
}

function daemonEnvironment() {
    const env = { ...process.env };
    for (const name of ['VELMORANT_URL', 'VELMORANT_PROFILE', 'VELMORANT_DAEMON_NAME', 'VELMORANT_MAX_AGENTS',
        'VELMORANT_CODEX_PATH', 'HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy', 'ALL_PROXY', 'all_proxy']) {
        delete env[name];
    }
    return {
        ...env,
        HOME: home,
        VELMORANT_CONFIG_DIR: path.join(root, 'cfg'),
        VELMORANT_CLAUDE_PATH: options['fake-agent'],
        PATH: `${options['fake-judge-dir']}:${env.PATH ?? '/usr/bin:/bin'}`,
        FAKE_AGENT_BYTES: String(FloodBytes),
    };
}

// ---- The fake server: started again on the same port for a restart; its records are taken as they come.

async function startServer() {
    serverRun += 1;
    const child = spawn(options['fake-server'], ['--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    const errors = fs.createWriteStream(path.join(out, 'fake-server.log'), { flags: 'a' });
    child.stderr.pipe(errors);
    const url = await new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error('the fake server did not start')), 30_000);
        child.stdout.on('data', (data) => {
            text += data;
            const found = /listening on (http:\/\/127\.0\.0\.1:(\d+))/.exec(text);
            if (found) {
                clearTimeout(timer);
                port = Number(found[2]);
                resolve(found[1]);
            }
        });
        child.on('exit', (code) => reject(new Error(`the fake server ended with ${code} before listening`)));
    });
    server = { child, url, exited: new Promise((resolve) => child.on('exit', resolve)) };
    await control('/fake/rest-answer', { endpoint: 'eval-context', status: 200, body: EvalContext });
}

async function stopServer() {
    if (!server) return;
    const { child, exited } = server;
    server = null;
    child.kill('SIGTERM');
    if (await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]) === false) {
        child.kill('SIGKILL');
        await exited;
    }
}

async function control(route, body, timeoutMs = 15_000) {
    if (!server) return null;
    try {
        const response = await fetch(server.url + route, {
            method: body === undefined ? 'GET' : 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
            signal: AbortSignal.timeout(timeoutMs),
        });
        const text = await response.text();
        return response.ok ? JSON.parse(text) : null;
    } catch {
        return null;
    }
}

async function send(method, ...args) {
    const answer = await control('/fake/send', { method, arguments: args });
    return answer?.reached ?? 0;
}

// Every call the server has recorded since the last take, folded into the run's records.
async function takeCalls() {
    const run = serverRun;
    const calls = await control('/fake/calls?take=1', undefined, 60_000);
    if (!calls) return;
    for (const call of calls) fold(call, `${run}:${call.connection_serial}`);
    const errors = await control('/fake/protocol-errors');
    if (errors?.length) {
        for (const e of errors) if (!record.protocolErrors.includes(e)) record.protocolErrors.push(e);
    }
}

function fold(call, connectionKey) {
    const [first] = call.arguments;
    const agentId = typeof first === 'string' ? first : first?.agent_id;
    const agent = agentId === undefined ? undefined : agents.get(agentId);
    if (agent?.lost) {
        // Taken for lost, but the daemon had the launch after all.
        agent.lost = false;
        agent.registered = true;
        agent.registeredAt = call.at_ms;
        record.launchesNotSent -= 1;
        record.registered += 1;
    }
    const connection = connections.get(connectionKey) ?? { connectAt: null, pingTimes: [] };
    connections.set(connectionKey, connection);
    switch (call.method) {
        case 'DaemonConnect': {
            connection.connectAt = call.at_ms;
            record.connections += 1;
            // An agent the daemon no longer lists ended while no connection could say so.
            const live = new Set(first?.live_agent_ids ?? []);
            if (live.size > 0) record.replayConnections += 1;
            for (const [id, a] of agents) {
                if (a.registered && !a.ended && !live.has(id) && a.registeredAt < call.at_ms) {
                    endAgent(a, call.at_ms);
                    record.endedUnseen += 1;
                }
            }
            break;
        }
        case 'DaemonPing':
            connection.pingTimes.push(call.at_ms);
            record.pings += 1;
            break;
        case 'AgentRegistered':
            if (agent && !agent.registered) {
                agent.registered = true;
                agent.registeredAt = call.at_ms;
                record.registered += 1;
                record.launchLatencies.push(call.at_ms - agent.launchedAt);
            }
            break;
        case 'AgentUnregistered':
            if (agent && !agent.ended) endAgent(agent, call.at_ms);
            break;
        case 'LaunchFailed':
            if (agent && !agent.ended) {
                if (agent.plan.end !== 'self') agent.failure = first?.reason;
                record.launchFailed += 1;
                endAgent(agent, call.at_ms);
            }
            break;
        case 'SendTerminalOutput': {
            const bytes = Buffer.from(first?.base64_data ?? '', 'base64');
            record.serverBytes += bytes.length;
            if (agent) {
                agent.bytes += bytes.length;
                if (agent.plan.scenario === 'perm' && agent.text.length < 65536) agent.text += bytes.toString('latin1');
            }
            break;
        }
        case 'RequestPermission':
            record.permissionsAsked += 1;
            break;
        default:
            break;
    }
}

function endAgent(agent, at) {
    agent.ended = true;
    agent.endedAt = at;
    record.ended += 1;
    if (agent.plan.scenario === 'binary' && agent.plan.end === 'self') {
        record.floodAgents += 1;
        record.floodWritten += FloodBytes;
        record.floodSeen += agent.bytes;
    }
    if (agent.plan.scenario === 'perm') {
        record.permissionAgents += 1;
        if (/PERMISSION:[^\n]*allow/.test(agent.text)) record.permissionsAnswered += 1;
    }
}

// ---- The daemon and its samples.

async function startDaemon() {
    const log = path.join(out, 'daemon.log');
    fs.rmSync(log, { force: true });
    fs.rmSync(`${log}.1`, { force: true });
    const console = fs.openSync(path.join(out, 'daemon.console'), 'w');
    daemon = spawn(options.daemon, ['--server-url', server.url, '--name', 'soak', '--max-agents', String(MaxAgents),
        '--log-file', log], { env: daemonEnvironment(), cwd: home, stdio: ['ignore', console, console] });
    daemonExit = new Promise((resolve) => daemon.on('exit', (code, signal) => {
        daemonEnded = { code, signal, atS: Math.round((Date.now() - startedAt) / 1000) };
        resolve({ code, signal });
    }));
    if (!await control('/fake/wait-call', { method: 'DaemonConnect', count: 1, timeout_ms: 30_000 }, 35_000)) {
        throw new Error('the daemon did not register');
    }
    // The orchestrator attaches just after the registration: a refused probe shows it is there.
    for (let probe = 0; ; probe += 1) {
        if (probe === 300) throw new Error('the daemon never answered a launch');
        await send('LaunchAgent', { agent_id: `probe-${probe}`, vendor: 'probe', attachment_ids: [], tools: [] });
        if (await control('/fake/wait-call', { method: 'LaunchFailed', count: 1, timeout_ms: 100 })) break;
    }
    await takeCalls();
}

// One agent launched, typed into and stopped, and one evaluation, before the idle sample the end is
// compared with: connections the daemon keeps for reuse are then open in both.
async function warmUp() {
    const id = 'warm-up';
    await send('LaunchAgent', { agent_id: id, prompt: 'warm-up', repo_path: repo, tools: [], attachment_ids: [],
        vendor: 'claude', kind: 'Default' });
    if (!await control('/fake/wait-call', { method: 'AgentRegistered', count: 1, timeout_ms: 30_000 }, 35_000)) {
        throw new Error('the warm-up agent did not register');
    }
    await send('SendInput', { agent_id: id, text: 'warm-up', attachment_ids: [] });
    await sleep(1_000);
    await send('StopAgent', id);
    if (!await control('/fake/wait-call', { method: 'AgentUnregistered', count: 1, timeout_ms: 60_000 }, 65_000)) {
        throw new Error('the warm-up agent did not end');
    }
    await evaluation('warm-up-eval');
    if (record.evalsFailed.length) throw new Error(`the warm-up evaluation failed: ${record.evalsFailed}`);
    record.evalsStarted = 0;
    record.evalsFinished = 0;
    await takeCalls();
}

function sample() {
    if (daemonEnded) throw new Error(`the daemon ended during the run: ${JSON.stringify(daemonEnded)}`);
    const pid = daemon.pid;
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
    return {
        atS: Math.round((Date.now() - startedAt) / 100) / 10,
        fds: fs.readdirSync(`/proc/${pid}/fd`).length,
        rssMb: field('VmRSS') / 1024,
        threads: field('Threads'),
        live: [...agents.values()].filter((a) => !a.ended).length,
    };
}

// A sample of the idle daemon: connected, no agent, nothing in flight for a few seconds.
async function settledSample() {
    await sleep(5_000);
    await takeCalls();
    const descriptors = {};
    const sockets = socketTable();
    for (const fd of fs.readdirSync(`/proc/${daemon.pid}/fd`)) {
        try {
            const link = fs.readlinkSync(`/proc/${daemon.pid}/fd/${fd}`);
            const inode = /^socket:\[(\d+)\]$/.exec(link)?.[1];
            const target = inode ? `socket ${sockets.get(inode) ?? '?'}` : link.replace(/^\/dev\/pts\/\d+$/, '/dev/pts');
            descriptors[target] = (descriptors[target] ?? 0) + 1;
        } catch {
            // closed meanwhile
        }
    }
    return { ...sample(), descriptors };
}

// Socket inodes to what they are: "tcp LISTEN :<port>", "tcp ESTABLISHED -> :<port>", "unix".
function socketTable() {
    const table = new Map();
    const states = { '01': 'ESTABLISHED', '06': 'TIME_WAIT', '07': 'CLOSE', '08': 'CLOSE_WAIT', '0A': 'LISTEN' };
    for (const file of ['tcp', 'tcp6']) {
        try {
            for (const line of fs.readFileSync(`/proc/net/${file}`, 'utf8').split('\n').slice(1)) {
                const f = line.trim().split(/\s+/);
                if (f.length < 10) continue;
                const local = parseInt(f[1].split(':')[1], 16);
                const remote = parseInt(f[2].split(':')[1], 16);
                const state = states[f[3]] ?? f[3];
                const toServer = remote === port ? ' (the fake server)' : '';
                table.set(f[9], state === 'LISTEN' ? `tcp LISTEN :${local}` : `tcp ${state} -> :${remote}${toServer}`);
            }
        } catch {
            // no such table
        }
    }
    try {
        for (const line of fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)) {
            const f = line.trim().split(/\s+/);
            if (f.length >= 7) table.set(f[6], 'unix');
        }
    } catch {
        // no such table
    }
    return table;
}

async function stopDaemon() {
    daemon.kill('SIGTERM');
    const ended = await Promise.race([daemonExit, sleep(60_000).then(() => null)]);
    record.daemonExit = ended ?? { code: null, signal: 'did not end within 60 s' };
    if (!ended) daemon.kill('SIGKILL');
    daemon = null;
}

// ---- The run itself: one tick a second keeps 20 agents alive and plays their plans.

async function soak(durationMs) {
    const begin = Date.now();
    let nextSample = begin;
    let nextFault = begin + FaultEveryMs;
    let nextEval = begin + 30_000;
    let faultIndex = 0;
    const evals = [];
    while (Date.now() - begin < durationMs) {
        const now = Date.now();
        await takeCalls();
        if (now >= nextSample) {
            record.samples.push(sample());
            nextSample += SampleEveryMs;
        }
        if (now >= nextFault) {
            await fault(['drop', 'restart', 'close'][faultIndex++ % 3]);
            nextFault += FaultEveryMs;
        }
        if (now >= nextEval) {
            evals.push(evaluation(`soak-eval-${record.evalsStarted + 1}`));
            nextEval += EvalEveryMs;
        }
        await playAgents(now, true);
        await sleep(Math.max(0, 1000 - (Date.now() - now)));
    }
    record.samples.push(sample());
    await Promise.all(evals);
}

async function playAgents(now, launchMore) {
    const live = [...agents.values()].filter((a) => !a.ended && !a.lost);
    for (const agent of live) {
        if (!agent.registered && now - agent.launchedAt > 60_000) {
            agent.lost = true;    // the launch went to a connection that dropped before it was read
            record.launchesNotSent += 1;
            continue;
        }
        if (!agent.registered) continue;
        if (agent.plan.input && now >= agent.nextInput && now < agent.endAt) {
            agent.inputs += 1;
            await send('SendInput', { agent_id: agent.id, text: `line ${agent.inputs} of ${agent.id}`, attachment_ids: [] });
            if (agent.inputs % 4 === 0) await send('ResizeTerminal', { agent_id: agent.id, cols: 100 + agent.inputs, rows: 30 });
            agent.nextInput = now + 2000 + Math.floor(next() * 3000);
        }
        if (now >= agent.endAt && agent.endSentAt === undefined && agent.plan.end !== 'self') {
            agent.endSentAt = now;
            if (agent.plan.end === 'exit') await send('SendInput', { agent_id: agent.id, text: '/exit', attachment_ids: [] });
            else await send('StopAgent', agent.id);
        }
        // A command sent into a dropping connection is lost; overdue agents are stopped again, then counted.
        const due = agent.plan.end === 'self' ? agent.launchedAt + SelfEndWithinMs : agent.endAt;
        if (now - due > AgentOverdueMs / 4 && (agent.lastStopAt ?? 0) < now - 30_000) {
            agent.lastStopAt = now;
            await send('StopAgent', agent.id);
        }
        if (now - due > AgentOverdueMs && !agent.stuck) {
            agent.stuck = true;
            record.stuck.push(`${agent.id} (${agent.plan.name})`);
        }
    }
    if (!launchMore) return;
    let alive = live.filter((a) => !a.lost).length;
    for (let launches = 0; alive < AgentsAlive && launches < 5; launches += 1, alive += 1) {
        if (!await launch(now)) break;
    }
}

async function launch(now) {
    const plan = pick();
    const id = `soak-${++nextAgent}`;
    const reached = await send('LaunchAgent', {
        agent_id: id, prompt: `soak ${plan.name} fake-scenario=${plan.scenario}`, repo_path: repo,
        tools: [], attachment_ids: [], vendor: 'claude', kind: 'Default',
    });
    if (reached === 0) return false;
    const lifeMs = 1000 * (plan.life[0] + next() * (plan.life[1] - plan.life[0]));
    agents.set(id, {
        id, plan, launchedAt: now, endAt: now + lifeMs, nextInput: now + 1000, inputs: 0,
        registered: false, ended: false, bytes: 0, text: '',
    });
    record.launched += 1;
    record.plans[plan.name] = (record.plans[plan.name] ?? 0) + 1;
    return true;
}

function pick() {
    const total = Plans.reduce((sum, p) => sum + p.weight, 0);
    let roll = next() * total;
    for (const plan of Plans) {
        roll -= plan.weight;
        if (roll < 0) return plan;
    }
    return Plans[0];
}

function next() {
    random ^= random << 13;
    random ^= random >>> 17;
    random ^= random << 5;
    return (random >>> 0) / 4294967296;
}

async function fault(kind) {
    record.faults.push(`${Math.round((Date.now() - startedAt) / 1000)} s ${kind}`);
    if (kind === 'drop') await control('/fake/drop', {});
    if (kind === 'close') await control('/fake/close', { error: 'restarting', allow_reconnect: true });
    if (kind === 'restart') {
        await takeCalls();
        await stopServer();
        await sleep(2_000);
        await startServer();
    }
}

// An evaluation run as the server drives one: prepare, three questions at once, finalize.
async function evaluation(runId) {
    record.evalsStarted += 1;
    const invoke = async (method, argument) => {
        const answer = await control('/fake/invoke', { method, arguments: [argument], timeout_ms: 60_000 }, 65_000);
        if (!answer || answer.error) throw new Error(`${method}: ${answer?.error ?? 'no answer'}`);
        if (answer.result?.success === false) throw new Error(`${method}: ${answer.result.error}`);
        return answer.result;
    };
    try {
        const questions = ['safety', 'tests', 'style'].map((category, i) => ({
            category, id: `q${i + 1}`, text: 't', prompt: `FAKE-SCORE=${3 + i}`, needs_tools: false,
        }));
        await invoke('PrepareEval', { eval_run_id: runId, session_id: `session-${runId}`, model: 'sonnet', chain: false,
            threshold_bytes: 0, questions });
        const answers = await Promise.all(questions.map((question, i) =>
            invoke('RunQuestion', { eval_run_id: runId, question, index: i + 1, total: questions.length })));
        await invoke('FinalizeEval', { eval_run_id: runId, verdicts: answers.map((a) => a.verdict), model: 'sonnet' });
        record.evalsFinished += 1;
    } catch (error) {
        record.evalsFailed.push(`${runId}: ${error.message}`);
    }
}


// ---- The end: every agent stopped and its end seen, then what is left behind.

async function windDown() {
    const deadline = Date.now() + 120_000;
    for (;;) {
        await takeCalls();
        const live = [...agents.values()].filter((a) => a.registered && !a.ended);
        if (live.length === 0 && [...agents.values()].every((a) => a.registered || a.lost || a.ended)) break;
        if (Date.now() > deadline) {
            for (const a of live) record.stuck.push(`${a.id} (${a.plan.name}) did not end after the run`);
            break;
        }
        for (const agent of live) {
            if ((agent.lastStopAt ?? 0) < Date.now() - 20_000) {
                agent.lastStopAt = Date.now();
                await send('StopAgent', agent.id);
            }
        }
        await playAgents(Date.now(), false);
        await sleep(1000);
    }
    // Connections settle: the last ping gaps are read after a few more pings.
    await sleep(15_000);
    await takeCalls();
}

function findLeftovers() {
    const found = { processes: leftoverProcesses(), worktrees: [], branches: [], folders: [] };
    const worktrees = git(repo, 'worktree', 'list', '--porcelain').split('\n').filter((l) => l.startsWith('worktree '));
    found.worktrees = worktrees.map((l) => l.slice(9)).filter((p) => path.resolve(p) !== path.resolve(repo));
    for (const folder of [repo, origin]) {
        const refs = git(folder, 'for-each-ref', '--format=%(refname)').split('\n').filter(Boolean);
        found.branches.push(...refs.filter((r) => !['refs/heads/main', 'refs/remotes/origin/main'].includes(r))
            .map((r) => `${path.basename(folder)}: ${r}`));
    }
    for (const folder of [path.join(repo, '.tessarine', 'worktrees'), path.join(home, '.tessarine', 'worktrees')]) {
        if (fs.existsSync(folder)) found.folders.push(...fs.readdirSync(folder).map((f) => path.join(folder, f)));
    }
    return found;
}

// ---- Checks and the report.

function pingGaps() {
    for (const connection of connections.values()) {
        const times = connection.connectAt === null ? connection.pingTimes : [connection.connectAt, ...connection.pingTimes];
        for (let i = 1; i < times.length; i += 1) {
            const gap = times[i] - times[i - 1];
            record.pingGaps.push(gap);
            if (gap > PingLateMs) record.latePings.push(`${(gap / 1000).toFixed(2)} s before the ping at ${new Date(times[i]).toISOString()}`);
        }
    }
    record.pingGaps.sort((a, b) => a - b);
}

function checks(leftovers) {
    pingGaps();
    const failures = [];
    const { idleBefore: before, idleAfter: after } = record;
    if (after.fds > before.fds) {
        const grown = Object.entries(after.descriptors).filter(([kind, n]) => n > (before.descriptors[kind] ?? 0))
            .map(([kind, n]) => `${kind} ${before.descriptors[kind] ?? 0} -> ${n}`);
        failures.push(`descriptors not flat: ${before.fds} idle at the start, ${after.fds} at the end (${grown.join(', ')})`);
    }
    if (after.threads > before.threads) failures.push(`threads not flat: ${before.threads} idle at the start, ${after.threads} at the end`);
    const level = memoryLevel();
    if (level && level.end > level.firstMinute * MemoryGrowthLimit) {
        failures.push(`memory grew: a median of ${level.end.toFixed(1)} MB in the last two minutes against ${level.firstMinute.toFixed(1)} MB in the second`);
    }
    for (const kind of ['processes', 'worktrees', 'branches', 'folders']) {
        if (leftovers[kind].length) failures.push(`${kind} left behind: ${leftovers[kind].join('; ')}`);
    }
    if (record.stuck.length) failures.push(`agents that did not end: ${record.stuck.join(', ')}`);
    if (record.latePings.length) failures.push(`late pings: ${record.latePings.join('; ')}`);
    if (record.pings === 0) failures.push('no ping reached the server');
    if (record.daemonExit.code !== 0) failures.push(`the daemon ended with ${JSON.stringify(record.daemonExit)} on SIGTERM`);
    if (record.protocolErrors.length) failures.push(`protocol errors: ${record.protocolErrors.join('; ')}`);
    return failures;
}

// The median of the second minute against the median of the last two: one flood's buffers at the
// moment of a sample move a peak, not a median. None for a run too short to have both.
function memoryLevel() {
    const loadEnd = record.samples.at(-1)?.atS ?? 0;
    const firstMinute = record.samples.filter((s) => s.atS >= 60 && s.atS < 120).map((s) => s.rssMb);
    const end = record.samples.filter((s) => s.atS >= Math.max(120, loadEnd - 120)).map((s) => s.rssMb);
    if (!firstMinute.length || !end.length) return null;
    return { firstMinute: median(firstMinute), end: median(end) };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function render(leftovers, failures) {
    const s = record.samples;
    const peak = (key) => Math.max(...s.map((x) => x[key]));
    const mb = (n) => `${(n / 1e6).toFixed(1)} MB`;
    const level = memoryLevel();
    const pct = (p) => record.pingGaps.length ? (record.pingGaps[Math.min(record.pingGaps.length - 1, Math.floor(record.pingGaps.length * p))] / 1000).toFixed(2) : '-';
    const lines = [
        '',
        `soak report: ${minutes} min, ${AgentsAlive} agents alive at a time, a server fault every ${FaultEveryMs / 1000} s`,
        '',
        `daemon, sampled every ${SampleEveryMs / 1000} s (${s.length} samples)   first     last      peak     idle before  idle after`,
        `  descriptors                        ${pad(s[0].fds)}${pad(s.at(-1).fds)}${pad(peak('fds'))}${pad(record.idleBefore.fds, 13)}${record.idleAfter.fds}`,
        `  threads                            ${pad(s[0].threads)}${pad(s.at(-1).threads)}${pad(peak('threads'))}${pad(record.idleBefore.threads, 13)}${record.idleAfter.threads}`,
        `  resident memory (MB)               ${pad(s[0].rssMb.toFixed(1))}${pad(s.at(-1).rssMb.toFixed(1))}${pad(peak('rssMb').toFixed(1))}${pad(record.idleBefore.rssMb.toFixed(1), 13)}${record.idleAfter.rssMb.toFixed(1)}`,
        level ? `  memory: median of the last two minutes ${level.end.toFixed(1)} MB, of the second minute ${level.firstMinute.toFixed(1)} MB (${(100 * level.end / level.firstMinute - 100).toFixed(1)} %, limit +${Math.round(100 * MemoryGrowthLimit - 100)} %)` : '  memory: run too short for the growth check',
        '',
        `agents: ${record.launched} launched, ${record.registered} registered, ${record.ended} ended (${record.endedUnseen} of them while disconnected), ${record.launchFailed} reported a failure, ${record.launchesNotSent} launches lost to a dropped connection`,
        `  by plan: ${Object.entries(record.plans).map(([k, v]) => `${k} ${v}`).join(', ')}`,
        `launch to AgentRegistered: p50 ${quantile(record.launchLatencies, 0.5)} s, p99 ${quantile(record.launchLatencies, 0.99)} s, max ${quantile(record.launchLatencies, 1)} s`,
        `bytes: the server saw ${mb(record.serverBytes)} of terminal output (replays after ${record.replayConnections} reconnects included);`,
        `  ${record.floodAgents} agents flooded to their end: they wrote ${mb(record.floodWritten)}, the server saw ${mb(record.floodSeen)} of theirs`,
        `permission requests: ${record.permissionsAsked} reached the server; ${record.permissionsAnswered} of ${record.permissionAgents} asking agents printed the answer`,
        `evaluations: ${record.evalsStarted} started, ${record.evalsFinished} finished${record.evalsFailed.length ? `; not finished: ${record.evalsFailed.join('; ')}` : ''}`,
        `server faults: ${record.faults.join(', ')}`,
        `pings: ${record.pings} on ${record.connections} connections; gap p50 ${pct(0.5)} s, p99 ${pct(0.99)} s, max ${pct(1)} s; ${record.latePings.length} over ${PingLateMs / 1000} s`,
        `left behind: ${leftovers.processes.length} processes, ${leftovers.worktrees.length} worktrees, ${leftovers.branches.length} branches, ${leftovers.folders.length} worktree folders`,
        `daemon exit on SIGTERM: ${record.daemonExit.code ?? record.daemonExit.signal}`,
        '',
        failures.length ? `FAILED:\n${failures.map((f) => `  - ${f}`).join('\n')}` : 'all checks passed',
        `(samples and logs in ${out})`,
        '',
    ];
    fs.writeFileSync(path.join(out, 'samples.json'), JSON.stringify(record.samples, null, 1));
    fs.writeFileSync(path.join(out, 'agents.json'), JSON.stringify([...agents.values()].map((a) => ({
        id: a.id, plan: a.plan.name, launchedAt: a.launchedAt - startedAt, registeredAt: a.registeredAt - startedAt,
        endAt: a.endAt - startedAt, endSentAt: a.endSentAt - startedAt, endedAt: a.endedAt - startedAt, bytes: a.bytes,
        failure: a.failure,
    })), null, 1));
    return lines.join('\n');
}

function pad(value, width = 10) { return String(value).padEnd(width); }

function quantile(values, p) {
    if (!values.length) return '-';
    const sorted = [...values].sort((a, b) => a - b);
    return (sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] / 1000).toFixed(2);
}

// ---- Leaving nothing behind, whatever happened.

async function cleanUp() {
    if (cleaningUp) return;
    cleaningUp = true;
    if (daemon) {
        daemon.kill('SIGTERM');
        if (!await Promise.race([daemonExit, sleep(30_000).then(() => null)])) daemon.kill('SIGKILL');
    }
    await stopServer();
    // Anything still running under the run's home is killed before its folder goes.
    for (const line of leftoverProcesses()) {
        try { process.kill(Number(line.split(' ')[0]), 'SIGKILL'); } catch { /* already gone */ }
    }
    fs.rmSync(root, { recursive: true, force: true });
}

// Every process that runs with the run's home: the daemon's agents, judges and their children.
function leftoverProcesses() {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
        try {
            const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
            if (!environ.includes(`HOME=${home}`)) continue;
            const command = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0').join(' ').trim();
            found.push(`${entry} ${command}`);
        } catch {
            // gone meanwhile, or not ours to read
        }
    }
    return found;
}

async function abort(why) {
    console.error(`soak: ${why}, cleaning up`);
    await cleanUp();
    process.exit(1);
}

function parseArguments(args) {
    const parsed = {};
    for (let i = 0; i < args.length; i += 2) parsed[args[i].replace(/^--/, '')] = args[i + 1];
    return parsed;
}
