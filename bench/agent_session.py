"""A recorded-looking 40-turn coding-agent session and a provider that bills it.

The session is what a coding agent sends on a long task: a large tool list and
system prompt, then turns of an assistant message (a sentence and a tool call)
answered by a user message holding the tool's output: whole files read with line
numbers, search hits, test and build logs, edit confirmations, listings. Outputs
are generated from a fixed seed, so every run replays the same bytes.

Markers are placed as the agent places them: on the system blocks, and on the
last block of the newest message(s) of each request.

`Provider` prices a request the way the provider's prompt cache bills it: the
prompt is the sequence of tool definitions, system blocks and message blocks; a
prefix is cached once a request had a marker at its end; a request reads the
longest cached prefix found at one of its markers or up to LOOKBACK blocks before
one, writes the rest up to its last marker (at 1.25x input), and pays plain input
after that. Cached prefixes of fewer than MIN_CACHEABLE tokens are not stored.
Tokens are counted as characters / 4 of each block's JSON, markers left out.
"""

import json
import random

INPUT_PER_MTOK = 3.0  # a Sonnet-class model, USD per million tokens
OUTPUT_PER_MTOK = 15.0
WRITE_MULTIPLIER = 1.25
READ_MULTIPLIER = 0.1
LOOKBACK = 20
MIN_CACHEABLE = 1024
MODEL = "claude-sonnet-4-5"

WORDS = ("value result index config handler request buffer stream token parse write read "
         "state error client server module cache limit offset length count status update "
         "session table record event engine report batch prefix window item list map").split()


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def code_line(rng, depth):
    kind = rng.random()
    pad = "  " * depth
    if kind < 0.25:
        return f"{pad}const auto {rng.choice(WORDS)}_{rng.randint(0, 99)} = {rng.choice(WORDS)}({rng.choice(WORDS)});"
    if kind < 0.45:
        return f"{pad}if ({rng.choice(WORDS)}.{rng.choice(WORDS)}() > {rng.randint(0, 4096)}) return {rng.choice(WORDS)};"
    if kind < 0.6:
        return f"{pad}// {words(rng, rng.randint(4, 12))}"
    if kind < 0.75:
        return f"{pad}{rng.choice(WORDS)}_.push_back({rng.choice(WORDS)}, {rng.randint(0, 9)});"
    if kind < 0.85:
        return ""
    return f"{pad}for (std::size_t i = 0; i < {rng.choice(WORDS)}.size(); ++i) {{ {rng.choice(WORDS)}(i); }}"


def file_listing(rng, lines):
    """A file read with line numbers, as agents' read tools return it."""
    return "\n".join(f"{n:>6}\u2192{code_line(rng, rng.randint(0, 3))}" for n in range(1, lines + 1))


def grep_hits(rng, hits):
    return "\n".join(f"src/{rng.choice(WORDS)}/{rng.choice(WORDS)}.cpp:{rng.randint(1, 900)}:"
                     f"{code_line(rng, 1)}" for _ in range(hits))


def test_log(rng, lines):
    out = []
    for i in range(lines):
        name = f"{rng.choice(WORDS).title()}{rng.choice(WORDS).title()}.{rng.choice(WORDS)}_{i}"
        out.append(f"[ RUN      ] {name}")
        out.append(f"[       OK ] {name} ({rng.randint(0, 40)} ms)")
    out.append(f"[==========] {lines} tests ran. [  PASSED  ] {lines - 1} tests, 1 failed")
    return "\n".join(out)


def build_log(rng, lines):
    return "\n".join(f"[{i}/{lines}] Building CXX object CMakeFiles/lib.dir/src/{rng.choice(WORDS)}/"
                     f"{rng.choice(WORDS)}.cpp.o" for i in range(1, lines + 1))


def paths(rng, count):
    return "\n".join(f"src/{rng.choice(WORDS)}/{rng.choice(WORDS)}_{rng.randint(0, 30)}.cpp"
                     for _ in range(count))


# One tool call of a long debugging-and-editing task: (tool, input, output).
def tool_call(rng):
    pick = rng.random()
    target = f"src/{rng.choice(WORDS)}/{rng.choice(WORDS)}.cpp"
    if pick < 0.34:
        lines = rng.choice((120, 250, 400, 700, 1100))
        return "Read", {"file_path": "/repo/" + target}, file_listing(rng, lines)
    if pick < 0.50:
        return "Grep", {"pattern": rng.choice(WORDS), "path": "src"}, grep_hits(rng, rng.randint(20, 90))
    if pick < 0.64:
        return "Bash", {"command": "ctest --output-on-failure"}, test_log(rng, rng.randint(60, 260))
    if pick < 0.72:
        return "Bash", {"command": "cmake --build build -j4"}, build_log(rng, rng.randint(80, 300))
    if pick < 0.92:
        old = "\n".join(code_line(rng, 1) for _ in range(rng.randint(3, 25)))
        new = "\n".join(code_line(rng, 1) for _ in range(rng.randint(3, 30)))
        shown = file_listing(rng, rng.randint(8, 40))
        return ("Edit", {"file_path": "/repo/" + target, "old_string": old, "new_string": new},
                f"The file /repo/{target} has been updated. Here's the result of running "
                f"`cat -n` on a snippet of the edited file:\n{shown}")
    return "Glob", {"pattern": "src/**/*.cpp"}, paths(rng, rng.randint(30, 120))


def tool_definitions(rng):
    tools = []
    for name in ("Task", "Bash", "Glob", "Grep", "LS", "ExitPlanMode", "Read", "Edit", "MultiEdit",
                 "Write", "NotebookRead", "NotebookEdit", "WebFetch", "TodoWrite", "WebSearch",
                 "BashOutput"):
        properties = {f"{rng.choice(WORDS)}_{i}": {"type": "string", "description": words(rng, 30)}
                      for i in range(rng.randint(2, 6))}
        tools.append({"name": name, "description": words(rng, rng.randint(150, 450)),
                      "input_schema": {"type": "object", "properties": properties,
                                       "required": list(properties)[:1]}})
    return tools


MARK = {"type": "ephemeral"}


def session(turns=40, seed=22):
    """{tools, system, first, turns: [(assistant, user)...], answers: [...]}; the request
    of turn i holds first + turns[:i] flattened and is answered by answers[i]."""
    rng = random.Random(seed)
    system = [
        {"type": "text", "text": "You are a coding agent working in the user's terminal.",
         "cache_control": MARK},
        {"type": "text", "text": "\n".join(words(rng, 60) for _ in range(60)), "cache_control": MARK},
    ]
    first = {"role": "user", "content": [
        {"type": "text", "text": "<system-reminder>\n" + "\n".join(words(rng, 40) for _ in range(40))
         + "\n</system-reminder>"},
        {"type": "text", "text": "The response cache serves stale answers after a config reload; "
         "find the cause, fix it and make the tests pass."}]}
    pairs = []
    answers = []
    for turn in range(turns):
        name, tool_input, output = tool_call(rng)
        use_id = f"toolu_{turn:03d}"
        assistant = {"role": "assistant", "content": [
            {"type": "text", "text": words(rng, rng.randint(10, 45))},
            {"type": "tool_use", "id": use_id, "name": name, "input": tool_input}]}
        result = {"type": "tool_result", "tool_use_id": use_id, "content": output}
        if rng.random() < 0.3:  # some tools answer with a list of text parts
            result["content"] = [{"type": "text", "text": output}]
        user = {"role": "user", "content": [result]}
        pairs.append((assistant, user))
        answers.append(assistant["content"])
    answers.append([{"type": "text", "text": words(rng, 120)}])
    return {"tools": tool_definitions(rng), "system": system, "first": first, "turns": pairs,
            "answers": answers}


def with_markers(message, marked):
    message = json.loads(json.dumps(message))
    if marked:
        message["content"][-1]["cache_control"] = MARK
    return message


def request(recorded, turn, marked_messages=1):
    """The body of the request of `turn` (0-based): the agent marks the last block of its
    newest `marked_messages` messages."""
    messages = [recorded["first"]]
    for assistant, user in recorded["turns"][:turn]:
        messages += [assistant, user]
    count = len(messages)
    messages = [with_markers(m, i >= count - marked_messages) for i, m in enumerate(messages)]
    return {"model": MODEL, "max_tokens": 32000, "tools": recorded["tools"],
            "system": recorded["system"], "messages": messages}


def strip_markers(value):
    if isinstance(value, dict):
        return {k: strip_markers(v) for k, v in value.items() if k != "cache_control"}
    if isinstance(value, list):
        return [strip_markers(v) for v in value]
    return value


def blocks(body):
    """(canonical text, tokens, marked) for each block of the prompt, in the provider's order."""
    out = []

    def add(block, prefix=""):
        text = prefix + json.dumps(strip_markers(block), ensure_ascii=False, sort_keys=True)
        marked = isinstance(block, dict) and block.get("cache_control") is not None
        out.append((text, max(1, len(text) // 4), marked))

    for tool in body.get("tools", []):
        add(tool)
    system = body.get("system")
    for block in ([{"type": "text", "text": system}] if isinstance(system, str) else system or []):
        add(block)
    for message in body["messages"]:
        content = message["content"]
        for i, block in enumerate([{"type": "text", "text": content}] if isinstance(content, str)
                                  else content):
            add(block, message["role"] + ":" if i == 0 else "")
    return out


class Provider:
    """Bills requests against a prompt cache that lives as long as the object."""

    def __init__(self):
        self.cached = set()  # prefix fingerprints, one per cached prefix
        self.bill = {"input": 0, "cache_write": 0, "cache_read": 0, "output": 0}

    def price(self, body, output_tokens):
        parts = blocks(body)
        fingerprints, totals = [], []
        running, tokens = hash(()), 0
        for text, count, _ in parts:
            running = hash((running, text))
            tokens += count
            fingerprints.append(running)
            totals.append(tokens)
        marks = [i for i, (_, _, marked) in enumerate(parts) if marked]
        read = 0
        for mark in marks:
            for i in range(mark, max(mark - LOOKBACK, -1), -1):
                if fingerprints[i] in self.cached:
                    read = max(read, totals[i])
                    break
        last = totals[marks[-1]] if marks else 0
        write = max(last - read, 0)
        plain = tokens - max(last, read)
        for mark in marks:
            if totals[mark] >= MIN_CACHEABLE:
                self.cached.add(fingerprints[mark])
        if last < MIN_CACHEABLE:  # nothing cacheable: all of it is plain input
            plain, write = tokens - read, 0
        usage = {"input_tokens": plain, "cache_creation_input_tokens": write,
                 "cache_read_input_tokens": read, "output_tokens": output_tokens}
        self.bill["input"] += plain
        self.bill["cache_write"] += write
        self.bill["cache_read"] += read
        self.bill["output"] += output_tokens
        return usage

    def usd(self):
        b = self.bill
        return (b["input"] + WRITE_MULTIPLIER * b["cache_write"] + READ_MULTIPLIER * b["cache_read"]) \
            * INPUT_PER_MTOK / 1e6 + b["output"] * OUTPUT_PER_MTOK / 1e6


def output_tokens(content):
    return max(1, len(json.dumps(content, ensure_ascii=False)) // 4)
