#!/usr/bin/env python3
"""Records Python's text forms of JSON values for the runtime's text tests.

Run once with CPython 3.11 from the source root:

    python3.11 scripts/gen_text_fixtures.py

It writes tests/runtime/fixtures/text/values.json and floats.json. The tests read those
files and never need Python themselves.

values.json: a list of cases. "input" is the value as JSON text (floats written with a
fraction or an exponent, so a JSON parser keeps them apart from ints the way json.loads
does); the other keys hold repr(), str(), json.dumps(...) and pprint.pformat(...) of it.

floats.json: a list of doubles given exactly as float.hex(), with repr() and json.dumps().
"""

import json
import math
import os
import pprint
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "runtime", "fixtures", "text")

LOREM = (
    "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
    "incididunt ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud "
    "exercitation ullamco laboris nisi aliquip ex ea commodo consequat"
).split()


def long_text(n_words, seed, extra=()):
    rnd = random.Random(seed)
    words = [rnd.choice(LOREM) for _ in range(n_words)]
    for pos, word in extra:
        words.insert(pos, word)
    return " ".join(words)


FIXED = {
    # scalars
    "null": None,
    "true": True,
    "false": False,
    "zero": 0,
    "negative_int": -42,
    "big_int": 9007199254740993,
    "int64_min": -9223372036854775808,
    "uint64_above_int64": 9223372036854775808,
    "float_two": 2.0,
    "float_tenth": 0.1,
    "float_small_exp": 1e-05,
    "float_1e16": 1e16,
    "float_1e15": 1e15,
    "float_big_fraction": 123456789012345678.0,
    "float_negative_zero": -0.0,
    "float_1_5e300": 1.5e300,
    "float_denormal_min": 5e-324,
    "float_0_0001": 0.0001,
    "float_third": 1 / 3,
    # strings
    "empty_string": "",
    "plain_string": "hello world",
    "single_quote": "it's",
    "double_quote": 'say "hi"',
    "both_quotes": "it's \"quoted\"",
    "backslash": "a\\b\\\\c",
    "controls": "tab\there\nnew\rret\x00nul\x07bel\x1besc\x7fdel\x08bs\x0cff",
    "latin1_controls": "\x80\x85\x9f\xa0nbsp\xad\xe9",
    "unicode_letters": "caf\xe9 na\xefve \u65e5\u672c\u8a9e \u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439",
    "emoji": "smile \U0001F600 and \U0001F389",
    "format_chars": "zw\u200bsp \u200d joiner \ufeff bom \u2028ls\u2029ps \u3000ideo",
    "private_use": "\ue000 \U000F0000",
    "unassigned": "\u0378 \U0001FFFE",
    "combining": "e\u0301 a\u0308",
    "json_specials": "quote\" slash/ back\\ \b\f\n\r\t",
    # containers
    "empty_list": [],
    "empty_dict": {},
    "nested_empty": {"a": [], "b": {}, "c": [[], {}]},
    "list_mixed": [1, 2.5, "x", None, True, False, [], {}],
    "dict_order": {"b": 1, "a": 2, "C": 3, "_": 4, "aa": 5, "\xe9": 6, "Z": 7},
    "dict_nested": {"outer": {"inner": {"deep": [1, 2, {"k": "v"}]}}, "list": [[1, [2, [3]]]]},
    "dict_unicode_keys": {"\u65e5\u672c": "japan", "clef": "\U0001F511", "k'ey": 'v"al'},
    "floats_in_list": [0.1, 2.0, 1e-05, 1e16, -0.0, 1.5e300, 123456789012345678.0],
    "list_of_dicts": [{"name": "alpha", "value": i, "tags": ["x", "y"]} for i in range(5)],
    "many_ints": list(range(40)),
    "long_key": {"k" * 70: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]},
    "very_long_key": {"key_" * 25: {"nested": "value " * 5}},
    # strings that pprint has to split
    "long_string": long_text(60, 1),
    "long_string_in_dict": {"text": long_text(40, 2), "id": 7},
    "long_string_in_list": [long_text(30, 3), "short", long_text(25, 4)],
    "multiline_string": "first line\nsecond line that is a bit longer than the first one\n"
                        + long_text(25, 5) + "\nlast",
    "crlf_lines": "one\r\ntwo\rthree\x0bfour\x0cfive\x1cx\x1dy\x1ez\x85next\u2028sep\u2029para",
    "long_word": "x" * 120,
    "long_word_then_text": "y" * 100 + " " + long_text(20, 6),
    "spaces_runs": "a" + " " * 90 + "b   c" + "\t" * 5 + long_text(15, 7),
    "long_quotes": long_text(30, 8, [(3, "it's"), (10, "don't"), (20, '"quoted"')]),
    "long_unicode": long_text(20, 9, [(2, "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e"), (8, "\U0001F600\U0001F600"),
                                      (12, "caf\xe9")]),
    "long_controls": long_text(25, 10, [(4, "\x00\x01\x02"), (9, "tab\there"), (15, "\u200b\u200b")]),
    "string_ends_with_space": long_text(20, 11) + "      ",
    "string_starts_with_space": "     " + long_text(20, 12),
    "deep_mixed": {
        "config": {
            "model": "gpt-4o-mini",
            "temperature": 0.7,
            "tools": [{"name": "search", "description": long_text(22, 13),
                       "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}],
        },
        "messages": [
            {"role": "system", "content": long_text(35, 14)},
            {"role": "user", "content": "What's the \"weather\"?\nTell me."},
            {"role": "assistant", "content": None, "tool_calls": [{"id": "call_1", "args": {"city": "Z\xfcrich"}}]},
        ],
        "usage": {"input_tokens": 120, "output_tokens": 48, "total": 168, "ratio": 0.4},
    },
    "list_of_long_lists": [list(range(i, i + 30)) for i in range(0, 90, 30)],
    "dict_of_lists": {"alpha": list(range(25)), "beta": ["s" * 10] * 8, "gamma": [[1, 2], [3, 4]]},
    "exact_fit_79": ["a" * 73],
    "exact_fit_80": ["a" * 74],
    "exact_fit_81": ["a" * 75],
    "dict_exact_fit": {"key": "v" * 69},
    "dict_over_fit": {"key": "v" * 70},
}


def random_string(rnd):
    kind = rnd.random()
    if kind < 0.5:
        return " ".join(rnd.choice(LOREM) for _ in range(rnd.randint(0, 14)))
    alphabet = "ab c'\"\\\n\t\xe9\u65e5\U0001F600 \x01\u200b"
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 40)))


def random_value(rnd, depth):
    r = rnd.random()
    if depth > 2 or r < 0.35:
        s = rnd.random()
        if s < 0.15:
            return rnd.randint(-10**6, 10**6)
        if s < 0.3:
            return rnd.choice([0.5, 2.0, 1e-07, 3.25e21, -1.75, 0.1 + 0.2, 100.0])
        if s < 0.4:
            return rnd.choice([None, True, False])
        return random_string(rnd)
    if r < 0.65:
        return [random_value(rnd, depth + 1) for _ in range(rnd.randint(0, 6))]
    keys = ["id", "name", "content", "metadata", "b", "a", "tool_calls", "K", "\xe9t\xe9", "x y"]
    return {rnd.choice(keys): random_value(rnd, depth + 1) for _ in range(rnd.randint(0, 6))}


def value_case(name, value):
    return {
        "name": name,
        "input": json.dumps(value),
        "repr": repr(value),
        "str": str(value),
        "dumps": json.dumps(value),
        "dumps_no_ascii": json.dumps(value, ensure_ascii=False),
        "dumps_sort_keys": json.dumps(value, sort_keys=True),
        "dumps_indent2": json.dumps(value, indent=2),
        "dumps_indent0": json.dumps(value, indent=0),
        "dumps_indent4_sorted_no_ascii": json.dumps(value, indent=4, sort_keys=True, ensure_ascii=False),
        "pformat": pprint.pformat(value),
        "pformat_unsorted": pprint.pformat(value, sort_dicts=False),
        "pformat_w40": pprint.pformat(value, width=40),
        "pformat_w20": pprint.pformat(value, width=20),
    }


FLOATS = [
    0.0, -0.0, 1.0, 2.0, -2.0, 0.1, 0.2, 0.1 + 0.2, 1 / 3, 2 / 3, 1e-05, 1e-04, 0.0001, 0.00012345,
    1.2345e-05, 1e16, 1e15, 9999999999999998.0, 1e17, 123456789012345678.0, 1234567890123456.7,
    1.5e300, -1.5e300, 5e-324, 2.2250738585072014e-308, 1.7976931168134157e308, 1e22, 1e23,
    3.141592653589793, 2.718281828459045, 100.0, 1e100, 1e-100, 0.5, 0.25, 123.456, -987.0001,
    float("inf"), float("-inf"), float("nan"), 4.35, 0.3, 1e-07, 12345678.9, 9007199254740992.0,
    9007199254740993.0, 0.000123, 1.1e-4, 1e21, 1e-5 * 3,
]


def float_case(x):
    return {
        "hex": x.hex() if math.isfinite(x) else repr(x),
        "repr": repr(x),
        "str": str(x),
        "dumps": json.dumps(x),
    }


def main():
    if sys.version_info[:2] != (3, 11):
        sys.exit("record the fixtures with CPython 3.11")
    os.makedirs(OUT, exist_ok=True)
    cases = [value_case(name, value) for name, value in FIXED.items()]
    rnd = random.Random(20240611)
    for i in range(40):
        cases.append(value_case(f"random_{i:02d}", random_value(rnd, 0)))
    with open(os.path.join(OUT, "values.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=1, ensure_ascii=True)
        f.write("\n")
    with open(os.path.join(OUT, "floats.json"), "w", encoding="utf-8") as f:
        json.dump([float_case(x) for x in FLOATS], f, indent=1)
        f.write("\n")
    print(f"wrote {len(cases)} value cases and {len(FLOATS)} float cases to {OUT}")


if __name__ == "__main__":
    main()
