#!/usr/bin/python3
"""Stand-in for the `claude` command-line tool, for tests.

It honours the tool's contract as the operator uses it:

* `claude --version` prints "<version> (Claude Code)" and exits 0
  ($FAKE_CLAUDE_VERSION_TEXT and $FAKE_CLAUDE_VERSION_EXIT change the text and
  the status, for tests of the version probe).
* `claude -p <prompt> --output-format stream-json --verbose
  [--include-partial-messages] [--allowedTools A,B] [--permission-mode M]
  [--permission-prompt-tool mcp__<server>__<tool>] [--mcp-config FILE]
  [--resume ID] [--model NAME]` runs one turn: it starts the MCP server named
  in the configuration (as the real tool does, before the turn), prints a
  "system"/"init" line with the session id, the reply as "stream_event" text
  deltas (only with --include-partial-messages) and an "assistant" text
  message, tool uses and their results, and a "result" line, one JSON object
  a line. A tool outside the allowed list is put to the permission-prompt
  tool over MCP first, and the answer is acted on.
* `--resume ID` continues a conversation that an earlier run created (the
  conversations live in $FAKE_CLAUDE_STATE_DIR, default ~/.fake-claude); an
  unknown id fails with exit status 1, as the real tool does.
* Unknown options fail with exit status 1; stream-json without --verbose too.

By default a turn replies with a short text that counts the conversation's
turns, writes the draft when the prompt names a file with a line
"Write your draft to: <path>", and uses each tool that a prompt line
"FAKE_CLAUDE_USE_TOOL <name> <json input>" names.

Tests script other behaviour with FAKE_CLAUDE_SCRIPT, a JSON file (or JSON
text) holding a list of steps, each an object with one action key:

  {"init": null | "<session id>"}    the init line (a new id, or the resumed one)
  {"reply": "<text>"}                 text deltas, then an assistant text message
  {"text": "<chunk>"}                 one text delta
  {"write_output": null | "<text>"}   Write the draft file named in the prompt
  {"use_tool": {"name": N, "input": {...}}}   a tool use, asking permission
                                      when N is not allowed, then its result
  {"tool_use": {"id": I, "name": N, "input": {...}}}       a raw tool_use line
  {"tool_result": {"tool_use_id": I, "content": C, "is_error": B}}  a raw one
  {"result": {...}}                   the result line; given keys override
  {"line": <any JSON>}                print a JSON value as one line
  {"raw": "<text>"}                   print a text line as it is
  {"stderr": "<text>", "repeat": N}   write text (N times) to standard error
  {"stderr_hex": "<hex digits>"}      write raw bytes to standard error
  {"stream": {"count": N, "rate": R}} N text deltas at R per second, each
                                      "<index> <CLOCK_MONOTONIC ns>"
  {"sleep": S}                        pause S seconds
  {"wait_for_file": P, "timeout": S}  block until file P exists
  {"touch": P}                        create file P
  {"exit": N}                         end now with status N
  {"signal": N}                       end now by signal N
  {"ignore_signal": N}                from now on ignore signal N (a tool that
                                      does not end on SIGTERM)

Each run appends JSON lines to $FAKE_CLAUDE_RECORD when it is set:
{"event": "start", "pid", "argv", "cwd", "stdin_devnull", "api_url", "t"},
{"event": "mcp", "dir": "out"|"in", "message"} for every MCP message, and
{"event": "end", "pid", "status", "t"} (t is CLOCK_MONOTONIC in seconds).
"""

import json
import os
import re
import select
import signal
import stat
import subprocess
import sys
import time
import uuid

VERSION = "2.1.328"
KNOWN_PROTOCOLS = ("2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25")
CLIENT_PROTOCOL = "2025-11-25"
DISCOVER_PROTOCOL = "2026-07-28"
VALUE_OPTIONS = {"--output-format", "--allowedTools", "--permission-mode", "--permission-prompt-tool",
                 "--mcp-config", "--resume", "--model"}
FLAG_OPTIONS = {"-p", "--print", "--verbose", "--include-partial-messages"}
DRAFT_RE = re.compile(r"^Write your draft to: (.+)$", re.MULTILINE)
USE_TOOL_RE = re.compile(r"^FAKE_CLAUDE_USE_TOOL (\S+)(?: (.*))?$", re.MULTILINE)


class Exit(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def record(entry):
    path = os.environ.get("FAKE_CLAUDE_RECORD")
    if not path:
        return
    data = (json.dumps(entry) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def write_fd(fd, data):
    """Writes all of data to fd. A closed standard output or error ends the
    process by SIGPIPE, as it does the real tool; a closed pipe to the MCP
    server is only an error (BrokenPipeError), which marks the server failed."""
    try:
        while data:
            n = os.write(fd, data)
            data = data[n:]
    except BrokenPipeError:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        raise


def emit(obj):
    write_fd(1, (json.dumps(obj) + "\n").encode())


def fail(message, status=1):
    write_fd(2, (message + "\n").encode())
    raise Exit(status)


def parse_args(argv):
    opts = {"prompt": None, "print": False, "verbose": False, "partial": False, "values": {}}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in FLAG_OPTIONS:
            if a in ("-p", "--print"):
                opts["print"] = True
            elif a == "--verbose":
                opts["verbose"] = True
            else:
                opts["partial"] = True
        elif a in VALUE_OPTIONS:
            if i + 1 >= len(argv):
                fail(f"error: option '{a}' argument missing")
            opts["values"][a] = argv[i + 1]
            i += 1
        elif a.startswith("-") and a != "-":
            fail(f"error: unknown option '{a}'")
        elif opts["prompt"] is None:
            opts["prompt"] = a
        else:
            fail(f"error: too many arguments. Expected 1 argument but got {a!r}.")
        i += 1
    if not opts["print"]:
        fail("error: this stand-in only runs in print mode (-p)")
    if opts["prompt"] is None:
        fail("Error: Input must be provided either through stdin or as a prompt argument when using --print")
    fmt = opts["values"].get("--output-format", "text")
    if fmt != "stream-json":
        fail(f"error: this stand-in only writes stream-json, not {fmt!r}")
    if not opts["verbose"]:
        fail("Error: When using --print, --output-format=stream-json requires --verbose")
    return opts


def stdin_is_devnull():
    try:
        st = os.fstat(0)
        null = os.stat("/dev/null")
    except OSError:
        return False
    return stat.S_ISCHR(st.st_mode) and st.st_rdev == null.st_rdev


class McpClient:
    """A minimal MCP client over a child's standard input and output."""

    def __init__(self, command, args, env=None):
        # As the real tool does, the configuration's "env" is added to the
        # environment the server inherits.
        child_env = dict(os.environ)
        child_env.update({str(k): str(v) for k, v in (env or {}).items()})
        self.proc = subprocess.Popen([command] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=child_env)
        self.buf = b""
        self.next_id = 0

    def send(self, msg):
        record({"event": "mcp", "dir": "out", "message": msg})
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()

    def request(self, method, params=None, msg_id=None, timeout=None):
        if msg_id is None:
            msg_id = self.next_id
            self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": msg_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.receive(msg_id, timeout)

    def notify(self, method):
        self.send({"jsonrpc": "2.0", "method": method})

    def receive(self, msg_id, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if not line.strip():
                    continue
                msg = json.loads(line)
                record({"event": "mcp", "dir": "in", "message": msg})
                if isinstance(msg, dict) and msg.get("id") == msg_id and "method" not in msg:
                    return msg
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([fd], [], [], wait)
            if not ready:
                raise RuntimeError(f"MCP server did not answer request {msg_id!r} in time")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError("MCP server closed its output")
            self.buf += chunk

    def handshake(self, tool):
        probe = self.request("server/discover", {"_meta": {
            "io.modelcontextprotocol/protocolVersion": DISCOVER_PROTOCOL,
            "io.modelcontextprotocol/clientInfo": {"name": "fake-claude", "version": VERSION}}},
            msg_id="server-discover-probe-1", timeout=10)
        if "error" not in probe:
            raise RuntimeError("server answered the discovery probe; this client only speaks the handshake")
        init = self.request("initialize", {"protocolVersion": CLIENT_PROTOCOL, "capabilities": {},
                                           "clientInfo": {"name": "fake-claude", "version": VERSION}}, timeout=10)
        version = init.get("result", {}).get("protocolVersion")
        if version not in KNOWN_PROTOCOLS:
            raise RuntimeError(f"server chose unknown protocol version {version!r}")
        self.notify("notifications/initialized")
        tools = self.request("tools/list", timeout=10).get("result", {}).get("tools", [])
        if not any(isinstance(t, dict) and t.get("name") == tool for t in tools):
            raise RuntimeError(f"server offers no tool {tool!r}")

    def call(self, tool, arguments):
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        if "error" in answer:
            raise RuntimeError(f"tool call failed: {answer['error']}")
        content = answer["result"]["content"]
        return json.loads(content[0]["text"])

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Turn:
    def __init__(self, opts):
        self.opts = opts
        self.prompt = opts["prompt"]
        values = opts["values"]
        self.allowed = {t.strip() for t in re.split(r"[,\s]+", values.get("--allowedTools", "")) if t.strip()}
        self.model = values.get("--model", "fake-default-model")
        self.state_dir = os.environ.get("FAKE_CLAUDE_STATE_DIR") or os.path.join(os.path.expanduser("~"),
                                                                                 ".fake-claude")
        self.session_id = None
        self.history = []
        self.reply_chunks = []  # joined once, at the result: += on an attribute copies every time
        self.tool_count = 0
        self.mcp = None
        self.mcp_error = None
        self.prompt_tool = values.get("--permission-prompt-tool")
        self.started = time.monotonic()
        resume = values.get("--resume")
        if resume is not None:
            turns = self.load_session(resume)
            if turns is None:
                fail(f"No conversation found with session ID: {resume}")
            self.session_id = resume
            self.history = turns
        self.connect_mcp(values.get("--mcp-config"))

    # Conversations -----------------------------------------------------
    def session_path(self, sid):
        return os.path.join(self.state_dir, "sessions", f"{sid}.json")

    def load_session(self, sid):
        try:
            with open(self.session_path(sid)) as f:
                return json.load(f)["turns"]
        except (OSError, ValueError, KeyError):
            return None

    def save_session(self):
        os.makedirs(os.path.dirname(self.session_path(self.session_id)), exist_ok=True)
        with open(self.session_path(self.session_id), "w") as f:
            json.dump({"turns": self.history + [self.prompt]}, f)

    # MCP ---------------------------------------------------------------
    def connect_mcp(self, config_path):
        if config_path is None:
            return
        try:
            with open(config_path) as f:
                config = json.load(f)
            servers = config["mcpServers"]
            if not isinstance(servers, dict):
                raise ValueError("mcpServers is not an object")
        except (OSError, ValueError, KeyError, TypeError) as e:
            fail(f"Error: Invalid MCP configuration: {e}")
        server_name, tool = self.prompt_tool_parts()
        if server_name is None or server_name not in servers:
            return
        entry = servers[server_name]
        try:
            self.mcp = McpClient(entry["command"], entry.get("args", []), entry.get("env"))
            self.mcp.handshake(tool)
        except Exception as e:  # noqa: BLE001 - any failure marks the server failed
            self.mcp_error = str(e)
            write_fd(2, f"MCP server {server_name!r} failed: {e}\n".encode())
            if self.mcp is not None:
                self.mcp.close()
                self.mcp = None

    def prompt_tool_parts(self):
        m = re.fullmatch(r"mcp__(.+?)__(.+)", self.prompt_tool or "")
        return (m.group(1), m.group(2)) if m else (None, None)

    def close(self):
        if self.mcp is not None:
            self.mcp.close()
            self.mcp = None

    # Output lines -------------------------------------------------------
    def init(self, sid=None):
        if sid is not None:
            self.session_id = sid
            self.history = self.load_session(sid) or []
        elif self.session_id is None:
            self.session_id = str(uuid.uuid4())
        self.save_session()
        server_name, _ = self.prompt_tool_parts()
        servers = []
        if server_name is not None and self.opts["values"].get("--mcp-config"):
            servers.append({"name": server_name, "status": "connected" if self.mcp else "failed"})
        emit({"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": self.session_id,
              "tools": ["Bash", "Edit", "Read", "Write"], "mcp_servers": servers, "model": self.model,
              "permissionMode": self.opts["values"].get("--permission-mode", "default"), "apiKeySource": "none"})

    def stream(self, event):
        if self.opts["partial"]:
            emit({"type": "stream_event", "event": event, "session_id": self.session_id})

    def text(self, chunk):
        self.stream({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": chunk}})
        self.reply_chunks.append(chunk)

    def reply(self, text):
        self.stream({"type": "message_start", "message": {"id": f"msg_{uuid.uuid4().hex[:12]}", "role": "assistant"}})
        self.stream({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
        for chunk in re.findall(r"\S+\s*|\s+", text):
            self.text(chunk)
        self.stream({"type": "content_block_stop", "index": 0})
        self.stream({"type": "message_stop"})
        emit({"type": "assistant", "session_id": self.session_id,
              "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}})

    def tool_use_line(self, tool_id, name, tool_input):
        emit({"type": "assistant", "session_id": self.session_id,
              "message": {"role": "assistant", "content": [{"type": "tool_use", "id": tool_id, "name": name,
                                                             "input": tool_input}]}})

    def tool_result_line(self, tool_id, content, is_error=None):
        block = {"tool_use_id": tool_id, "type": "tool_result", "content": content}
        if is_error is not None:
            block["is_error"] = is_error
        emit({"type": "user", "session_id": self.session_id, "message": {"role": "user", "content": [block]}})

    def new_tool_id(self):
        self.tool_count += 1
        return f"toolu_{self.tool_count:02d}_{uuid.uuid4().hex[:8]}"

    def permission(self, tool_id, name, tool_input):
        """The permission prompt's answer: (allowed, message)."""
        if name in self.allowed or (name in ("Write", "Edit") and
                                    self.opts["values"].get("--permission-mode") == "acceptEdits"):
            return True, None
        if self.mcp is None:
            why = self.mcp_error or "no permission prompt tool"
            return False, f"Permission to use {name} was not granted ({why})"
        _, tool = self.prompt_tool_parts()
        try:
            answer = self.mcp.call(tool, {"tool_use_id": tool_id, "tool_name": name, "input": tool_input})
        except Exception as e:  # noqa: BLE001
            return False, f"Permission prompt failed: {e}"
        if answer.get("behavior") == "allow":
            return True, None
        return False, answer.get("message") or f"Permission to use {name} has been denied."

    def use_tool(self, name, tool_input):
        tool_id = self.new_tool_id()
        self.tool_use_line(tool_id, name, tool_input)
        allowed, message = self.permission(tool_id, name, tool_input)
        if not allowed:
            self.tool_result_line(tool_id, message, True)
            return
        if name == "Write":
            path = tool_input.get("file_path", "")
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(tool_input.get("content", ""))
            self.tool_result_line(tool_id, f"File created successfully at: {path}")
        else:
            self.tool_result_line(tool_id, [{"type": "text", "text": f"{name} ran with {json.dumps(tool_input)}"}],
                                  False)

    def write_output(self, content=None):
        m = DRAFT_RE.search(self.prompt)
        if not m:
            return
        if content is None:
            content = f"# Draft\n\nTurn {len(self.history) + 1} of session {self.session_id}.\n"
        self.use_tool("Write", {"file_path": m.group(1).strip(), "content": content})

    def result(self, overrides=None):
        # The fields and their names are those of the real tool's result line;
        # the figures are made up but fixed by the prompt and the reply.
        reply = "".join(self.reply_chunks)
        input_tokens = len(self.prompt) // 4 + 3
        output_tokens = len(reply) // 4 + 1
        duration_ms = int((time.monotonic() - self.started) * 1000)
        line = {"type": "result", "subtype": "success", "is_error": False,
                "duration_ms": duration_ms, "duration_api_ms": duration_ms // 2, "num_turns": len(self.history) + 1,
                "result": reply, "session_id": self.session_id,
                "total_cost_usd": round((input_tokens * 3 + output_tokens * 15) / 1_000_000, 6),
                "usage": {"input_tokens": input_tokens, "cache_creation_input_tokens": 0,
                          "cache_read_input_tokens": 0, "output_tokens": output_tokens,
                          "server_tool_use": {"web_search_requests": 0}, "service_tier": "standard"}}
        line.update(overrides or {})
        emit(line)

    def default_steps(self):
        steps = [{"init": None},
                 {"reply": f"Turn {len(self.history) + 1}: I read your prompt ({len(self.prompt)} characters)."}]
        if DRAFT_RE.search(self.prompt):
            steps.append({"write_output": None})
        for m in USE_TOOL_RE.finditer(self.prompt):
            steps.append({"use_tool": {"name": m.group(1), "input": json.loads(m.group(2) or "{}")}})
        steps.append({"result": {}})
        return steps

    # Steps --------------------------------------------------------------
    def run(self, steps):
        for step in steps:
            self.step(step)

    def step(self, step):
        (action, arg), = [(k, v) for k, v in step.items() if k not in ("repeat", "timeout")]
        if action == "init":
            self.init(arg)
        elif action == "reply":
            self.reply(arg)
        elif action == "text":
            self.text(arg)
        elif action == "write_output":
            self.write_output(arg)
        elif action == "use_tool":
            self.use_tool(arg["name"], arg.get("input", {}))
        elif action == "tool_use":
            self.tool_use_line(arg.get("id") or self.new_tool_id(), arg["name"], arg.get("input", {}))
        elif action == "tool_result":
            self.tool_result_line(arg["tool_use_id"], arg.get("content", ""), arg.get("is_error"))
        elif action == "result":
            self.result(arg)
        elif action == "line":
            emit(arg)
        elif action == "raw":
            write_fd(1, (arg + "\n").encode())
        elif action == "stderr":
            write_fd(2, (arg * int(step.get("repeat", 1))).encode())
        elif action == "stderr_hex":
            write_fd(2, bytes.fromhex(arg))
        elif action == "stream":
            count, rate = int(arg["count"]), float(arg["rate"])
            start = time.monotonic()
            for i in range(count):
                delay = start + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                self.text(f"{i} {time.clock_gettime_ns(time.CLOCK_MONOTONIC)}")
        elif action == "sleep":
            time.sleep(float(arg))
        elif action == "wait_for_file":
            deadline = time.monotonic() + float(step.get("timeout", 30))
            while not os.path.exists(arg):
                if time.monotonic() > deadline:
                    fail(f"timed out waiting for {arg}", 3)
                time.sleep(0.01)
        elif action == "touch":
            with open(arg, "a"):
                pass
        elif action == "exit":
            raise Exit(int(arg))
        elif action == "ignore_signal":
            signal.signal(int(arg), signal.SIG_IGN)
        elif action == "signal":
            self.close()
            os.kill(os.getpid(), int(arg))
            time.sleep(10)
        else:
            fail(f"fake claude: unknown script step {action!r}", 99)


def load_script():
    given = os.environ.get("FAKE_CLAUDE_SCRIPT")
    if not given:
        return None
    text = given if given.lstrip()[:1] in ("[", "{") else open(given, encoding="utf-8").read()
    script = json.loads(text)
    return script["steps"] if isinstance(script, dict) else script


def main(argv):
    if argv == ["--version"]:
        print(os.environ.get("FAKE_CLAUDE_VERSION_TEXT", f"{VERSION} (Claude Code)"))
        return int(os.environ.get("FAKE_CLAUDE_VERSION_EXIT", "0"))
    record({"event": "start", "pid": os.getpid(), "argv": argv, "cwd": os.getcwd(), "stdin_devnull": stdin_is_devnull(),
            "api_url": os.environ.get("WORKFLOW_OPERATOR_API_URL"), "t": time.monotonic()})
    status = 0
    turn = None
    try:
        turn = Turn(parse_args(argv))
        steps = load_script()
        turn.run(turn.default_steps() if steps is None else steps)
    except Exit as e:
        status = e.status
    finally:
        if turn is not None:
            turn.close()
        record({"event": "end", "pid": os.getpid(), "status": status, "t": time.monotonic()})
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
