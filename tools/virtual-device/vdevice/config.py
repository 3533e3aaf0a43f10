"""Device configuration: defaults and normalisation of JSON or command-line settings."""

import copy

DEFAULT_VALUES = {
    "hb_interval": 10, "led": 0, "boot_slot": 0, "input_voltage": 5000000, "hardware_offset": 0,
    "software_offset": 0, "input_current": 250000, "max_temperature": 45000,
    "unregulated_voltage": 12000000, "unregulated_current": 100000, "temperature": 35000,
    "min_temperature": 20000, "power_source": 1, "power_behavior": 0,
    "power_behavior_config": bytes(8), "power_limit": 15000000, "power_limit_max": 15000000,
    "power_limit_state": 0, "link_interface": 0, "hardware_version": 0x00010000, "errors": 0,
    "led_max_brightness": 255,
}

DEFAULTS = {
    "serial": None, "model": 19, "module": 2, "version": "2.12.3", "build": 1000,
    "name": "Virtual Quorvelle", "features": 0x80000000, "links": ["tcp"], "tcp_port": 0,
    "discovery": True, "heartbeat_ms": 1000, "block_size": 512, "load_base": 0x20000000,
    "fast_path": True, "reboot_ms": 1000, "loader_start_ms": 300, "drop_mode": "reset",
    "loader_drop_mode": "reset", "serial_reboot": "silent", "reply_delay_ms": 0,
    "stream_period_ms": 200, "i2c": None, "router": None, "children": [], "faults": [],
    "stores": [{"slots": 4, "capacity": 512}], "factory": {"0": "51564642" + "00" * 28},
    "values": {}, "next_build": None, "next_version": None, "usb_speed": "full", "usb_mps": None,
    "usb_knode": False, "drop_delay_ms": None, "loader_start_reply": True, "i2c_errors": {},
}

KNOWN_FAULTS = ("data_count", "sum", "prepare_status", "write_status", "no_answer", "no_sync",
                "drop", "delay", "garbage")


class ConfigError(ValueError):
    pass


def parse_int(value, base=10):
    if isinstance(value, bool):
        raise ConfigError("not a number: %r" % value)
    if isinstance(value, int):
        return value
    text = str(value).strip()
    if text.lower().startswith("0x"):
        return int(text, 16)
    return int(text, base)


def parse_version(value):
    if isinstance(value, (list, tuple)):
        return tuple(int(v) for v in value)
    if isinstance(value, int):
        if value >> 24 == 0x2F:
            return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)
        return (value >> 28, (value >> 24) & 0xF, value & 0xFFFFFF)
    parts = str(value).split(".")
    if len(parts) != 3:
        raise ConfigError("version must look like 2.12.3: %r" % value)
    return tuple(int(p) for p in parts)


def parse_fault(given):
    if isinstance(given, str):
        given = {"name": given}
    fault = dict(given)
    if fault.get("name") not in KNOWN_FAULTS:
        raise ConfigError("unknown fault %r (known: %s)" % (fault.get("name"), ", ".join(KNOWN_FAULTS)))
    match = fault.get("match")
    if isinstance(match, str):
        fault["match"] = list(bytes.fromhex(match))
    elif match is not None:
        fault["match"] = [parse_int(b) & 0xFF for b in match]
    if "count" in fault and fault["count"] is not None:
        fault["count"] = parse_int(fault["count"])
    elif fault["name"] in ("data_count", "sum", "prepare_status", "write_status", "drop"):
        fault["count"] = 1
    if "hex" in fault:
        bytes.fromhex(fault["hex"])
    return fault


def normalise(raw, parent_module=None):
    """A complete device configuration from a partial one."""
    if not isinstance(raw, dict):
        raise ConfigError("a device is a JSON object")
    unknown = set(raw) - set(DEFAULTS) - {"bus_address"}
    if unknown:
        raise ConfigError("unknown device setting(s): %s" % ", ".join(sorted(unknown)))
    cfg = copy.deepcopy(DEFAULTS)
    cfg.update(copy.deepcopy(raw))
    if cfg["serial"] is None:
        raise ConfigError("every device needs a serial number")
    cfg["serial"] = parse_int(cfg["serial"], 16) & 0xFFFFFFFF
    if "bus_address" in cfg:
        cfg["module"] = cfg.pop("bus_address")
    for key in ("model", "module", "build", "features", "tcp_port", "block_size", "load_base",
                "reboot_ms", "loader_start_ms", "reply_delay_ms", "stream_period_ms", "heartbeat_ms"):
        cfg[key] = parse_int(cfg[key])
    if cfg["usb_mps"] is not None:
        cfg["usb_mps"] = parse_int(cfg["usb_mps"])
    if cfg["usb_speed"] not in ("full", "high"):
        raise ConfigError("usb_speed must be full or high: %r" % cfg["usb_speed"])
    if cfg["module"] < 2 or cfg["module"] > 254 or cfg["module"] & 1:
        raise ConfigError("module address must be even, 2 to 254: %d" % cfg["module"])
    if not 0 < cfg["block_size"] <= 0xFFFF:
        raise ConfigError("block size must be 1 to 65535")
    for key in ("fast_path", "discovery", "i2c", "usb_knode", "loader_start_reply"):
        if isinstance(cfg[key], str):
            cfg[key] = cfg[key].lower() in ("1", "true", "yes", "on")
    if isinstance(cfg["faults"], str):
        cfg["faults"] = [f for f in cfg["faults"].split("+") if f]
    cfg["version"] = parse_version(cfg["version"])
    if cfg["next_version"] is not None:
        cfg["next_version"] = parse_version(cfg["next_version"])
    if cfg["next_build"] is not None:
        cfg["next_build"] = parse_int(cfg["next_build"])
    name = cfg["name"]
    cfg["name"] = name.encode("utf-8") if isinstance(name, str) else bytes(name)
    if isinstance(cfg["links"], str):
        cfg["links"] = [l for l in cfg["links"].replace("+", ",").split(",") if l]
    for link in cfg["links"]:
        if link not in ("tcp", "serial", "usb"):
            raise ConfigError("unknown link kind %r (tcp, serial, usb)" % link)
    if parent_module is not None:
        cfg["links"] = []
    for key in ("drop_mode", "loader_drop_mode"):
        if cfg[key] not in ("reset", "close"):
            raise ConfigError("%s must be reset or close" % key)
    if cfg["serial_reboot"] not in ("silent", "hangup"):
        raise ConfigError("serial_reboot must be silent or hangup")
    values = dict(DEFAULT_VALUES)
    values["hb_interval"] = (cfg["heartbeat_ms"] + 50) // 100
    values.update(cfg["values"])
    if isinstance(values["power_behavior_config"], str):
        values["power_behavior_config"] = bytes.fromhex(values["power_behavior_config"])
    cfg["values"] = values
    cfg["faults"] = [parse_fault(f) for f in cfg["faults"]]
    cfg["factory"] = {str(parse_int(k)): bytes.fromhex(v) if isinstance(v, str) else bytes(v)
                      for k, v in cfg["factory"].items()}
    cfg["children"] = [normalise(child, cfg["module"]) for child in cfg["children"]]
    seen = set()
    for child in cfg["children"]:
        if child["module"] == cfg["module"] or child["module"] in seen:
            raise ConfigError("bus address %d used twice behind router %08X"
                              % (child["module"], cfg["serial"]))
        seen.add(child["module"])
    if cfg["i2c"] is None:
        cfg["i2c"] = bool(cfg["children"])
    if cfg["router"] is not None:
        cfg["router"] = parse_int(cfg["router"])
    errors = cfg["i2c_errors"]
    if isinstance(errors, str):  # key=value form: 0x10:18+0x20:25
        errors = dict(part.split(":", 1) for part in errors.split("+") if part)
    cfg["i2c_errors"] = {parse_int(address) & 0xFE: parse_int(code) & 0x7F for address, code in errors.items()}
    if cfg["drop_delay_ms"] is not None:
        cfg["drop_delay_ms"] = parse_int(cfg["drop_delay_ms"])
    return cfg


def parse_device_option(text):
    """--device accepts a JSON object or key=value pairs separated by commas."""
    import json
    text = text.strip()
    if text.startswith("{"):
        return json.loads(text)
    raw = {}
    for part in text.split(","):
        if not part:
            continue
        if "=" not in part:
            raise ConfigError("expected key=value in %r" % part)
        key, value = part.split("=", 1)
        raw[key.strip()] = value.strip()
    return raw
