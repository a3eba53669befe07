"""The behaviour script: a JSON document with one section per side ("rtmp", "https", "irc").

A side's section may hold "connections": a list of overrides for the first, second, ... connection;
each is merged over the section (dicts merged key by key, everything else replaced).
"""

import copy
import json


def load(path=None, text=None):
    script = {}
    if path:
        with open(path, encoding="utf-8") as handle:
            script = merge(script, json.load(handle))
    if text:
        script = merge(script, json.loads(text))
    if not isinstance(script, dict):
        raise ValueError("the script must be a JSON object")
    return script


def merge(base, override):
    if not isinstance(base, dict) or not isinstance(override, dict):
        return copy.deepcopy(override)
    result = copy.deepcopy(base)
    for key, value in override.items():
        result[key] = merge(result.get(key), value) if isinstance(value, dict) else copy.deepcopy(value)
    return result


def for_connection(section, index):
    """The section as connection number index (0 for the first) sees it."""
    section = section or {}
    overrides = section.get("connections") or []
    result = {k: v for k, v in section.items() if k != "connections"}
    if index < len(overrides) and isinstance(overrides[index], dict):
        result = merge(result, overrides[index])
    return result
