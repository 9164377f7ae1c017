#!/usr/bin/env python3
"""The same JSON log line as bench/logging_bench.cpp through Python's logging, to a stream
that discards it. Prints nanoseconds per line."""

import json
import logging
import re
import timeit
from datetime import datetime, timezone

GREY = "\x1b[90m"
RESET = "\x1b[0m"
LOG_COLORS = {10: "\x1b[0m", 20: "\x1b[32m", 30: "\x1b[33m", 40: "\x1b[31m", 50: "\x1b[35m"}
WHITE = "\x1b[37m"
MAX_MESSAGE_LENGTH = 499985
TRUNCATED_MESSAGE = "... [TRUNCATED]"
STANDARD = {
    "name", "msg", "args", "levelname", "levelno", "pathname", "filename", "module", "lineno",
    "funcName", "created", "msecs", "relativeCreated", "thread", "threadName", "processName",
    "process", "getMessage", "exc_info", "exc_text", "stack_info",
}
MESSAGE_RE = re.compile(r'"message":\s*"((?:[^"\\]|\\.)*)"')


class JsonFormatter(logging.Formatter):
    def format(self, record):
        entry = {
            "level": record.levelname,
            "timestamp": datetime.fromtimestamp(record.created, tz=timezone.utc).isoformat(),
            "message": str(record.getMessage()),
        }
        if len(entry["message"]) > MAX_MESSAGE_LENGTH:
            entry["message"] = entry["message"][:MAX_MESSAGE_LENGTH] + TRUNCATED_MESSAGE
        for key, value in record.__dict__.items():
            if key not in STANDARD:
                entry[key] = value
        text = json.dumps(entry, ensure_ascii=False, default=str)
        color = LOG_COLORS.get(record.levelno, WHITE)
        text = MESSAGE_RE.sub(lambda m: f'"message": "{color}{m.group(1)}{RESET}"', text)
        return f"{GREY}{text}{RESET}"


class NullStream:
    def write(self, _text):
        pass

    def flush(self):
        pass


def main():
    root = logging.getLogger()
    for h in list(root.handlers):
        root.removeHandler(h)
    handler = logging.StreamHandler(NullStream())
    handler.setFormatter(JsonFormatter())
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    root.propagate = False
    logger = logging.getLogger("velk_agents.bench.logging")
    extra = {"agent_name": "weather_agent", "task_id": "8f14e45f-ceea-467f-a0e6-4d3b1a2c9e10", "step": 3}

    def one():
        logger.info("Processing request for agent weather_agent", extra=extra)

    timer = timeit.Timer(one)
    number, _ = timer.autorange()
    best = min(timer.repeat(repeat=5, number=number)) / number
    print(f"{best * 1e9:.1f}")


if __name__ == "__main__":
    main()
