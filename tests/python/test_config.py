"""velmor.config: LocalizationConfig from JSON files, dicts and command-line assignments."""

import json

import pytest

from velmor import localization as loc
from velmor.filter import CONFIG_FIELDS
from velmor.config import (FIELDS, MAX_JSON_DEPTH, ConfigError, config_from_dict, config_to_dict,
                           load_config, load_estimator_options, parse_assignment, parse_json)


def test_round_trip_keeps_every_field():
    config = loc.LocalizationConfig(tick_period_ms=5, particle_count=300,
                                    process_heading_noise_rad=0.003, rng_seed=0xFFFFFFFF)
    values = config_to_dict(config)
    assert list(values) == list(FIELDS)
    assert config_to_dict(config_from_dict(values)) == values


def test_every_field_of_the_record_is_described_once():
    # A field added to the binding but not to the library's description (which the recorder,
    # the replay and these tools all derive from) would be invisible to files and tools.
    bound = [name for name, value in vars(loc.LocalizationConfig).items()
             if isinstance(value, property)]
    assert [f.name for f in CONFIG_FIELDS] == bound == list(FIELDS)
    defaults = loc.LocalizationConfig()
    for field in CONFIG_FIELDS:
        assert isinstance(getattr(defaults, field.name), int if field.integer else float)
        assert field.low <= getattr(defaults, field.name) <= field.high
        assert field.meaning


def test_missing_fields_keep_the_base_values():
    base = loc.LocalizationConfig(particle_count=64, rng_seed=9)
    config = config_from_dict({"process_translation_noise_m": 0}, base)
    assert config.particle_count == 64 and config.rng_seed == 9
    assert config.process_translation_noise_m == 0.0
    assert config_from_dict({}).particle_count == loc.LocalizationConfig().particle_count


@pytest.mark.parametrize("values, message", [
    ({"particle_cuont": 10}, "particle_cuont: not a LocalizationConfig field"),
    ({"particle_count": 12.5}, "particle_count: must be an integer"),
    ({"particle_count": "128"}, "particle_count: must be an integer"),
    ({"particle_count": True}, "particle_count: must be an integer"),
    ({"particle_count": 0}, "particle_count: 0 is out of range"),
    ({"tick_period_ms": -1}, "tick_period_ms: -1 is out of range"),
    ({"observation_injection_ratio": 1.5}, "observation_injection_ratio: 1.5 is out of range"),
    ({"process_heading_noise_rad": -0.1}, "process_heading_noise_rad: -0.1 is out of range"),
    ({"process_translation_noise_m": None}, "process_translation_noise_m: must be a number"),
    ({"rng_seed": 2**32}, "rng_seed: 4294967296 is out of range"),
])
def test_bad_values_are_named(values, message):
    with pytest.raises(ConfigError, match=message):
        config_from_dict(values)


def test_nothing_is_applied_when_one_key_is_bad():
    base = loc.LocalizationConfig()
    with pytest.raises(ConfigError):
        config_from_dict({"particle_count": 64, "bogus": 1}, base)
    assert base.particle_count == loc.LocalizationConfig().particle_count


@pytest.mark.parametrize("text, message", [
    ('{"particle_count": 64,}', "not valid JSON: line 1"),
    ("[1, 2]", "must be a JSON object"),
    ('{"particle_count": -3}', "particle_count: -3 is out of range"),
    (b"\xff\xfe{}", "not UTF-8"),
    ("[" * 100_000, "nested too deeply"),
    ('{"rng_seed": ' + "9" * 5000 + "}", "not valid JSON: .*digits"),
    ('{"particle_count": NaN}', "NaN is not a JSON number"),
    ('{"process_heading_noise_rad": -Infinity}', "-Infinity is not a JSON number"),
    ('{"process_heading_noise_rad": 1e999}', "1e999 is beyond the range of a double"),
    ('{"process_heading_noise_rad": 1' + "0" * 400 + "}", "process_heading_noise_rad: 1000.* is "
     "out of range"),
    ('{"particle_count": 64, "particle_count": 65}', "key 'particle_count' is given twice"),
])
def test_bad_files_name_the_file_and_the_problem(tmp_path, text, message):
    path = tmp_path / "tuning.json"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    with pytest.raises(ConfigError, match=message) as error:
        load_config(path)
    assert str(path) in str(error.value)


def test_load_config_reads_a_file_over_a_base(tmp_path):
    path = tmp_path / "tuning.json"
    path.write_text(json.dumps({"particle_count": 256, "process_heading_noise_rad": 0.005}))
    config = load_config(path, loc.LocalizationConfig(rng_seed=77))
    assert (config.particle_count, config.process_heading_noise_rad, config.rng_seed) == \
        (256, 0.005, 77)
    with pytest.raises(ConfigError, match="cannot read"):
        load_config(tmp_path / "missing.json")


@pytest.mark.parametrize("text, expected", [
    ("particle_count=256", ("particle_count", 256)),
    (" rng_seed = 0x10 ", ("rng_seed", 16)),
    ("process_heading_noise_rad=1e-3", ("process_heading_noise_rad", 0.001)),
    ("observation_injection_ratio=1", ("observation_injection_ratio", 1.0)),
])
def test_assignments(text, expected):
    assert parse_assignment(text) == expected


@pytest.mark.parametrize("text, message", [
    ("particle_count", "expected field=value"),
    ("=3", "expected field=value"),
    ("particles=3", "particles: not a LocalizationConfig field"),
    ("particle_count=many", "particle_count: must be an integer"),
    ("particle_count=2.5", "particle_count: must be an integer"),
    ("process_heading_noise_rad=inf", "process_heading_noise_rad: must be a finite number"),
    ("resample_effective_sample_ratio=2", "resample_effective_sample_ratio: 2.0 is out of range"),
])
def test_bad_assignments_are_named(text, message):
    with pytest.raises(ConfigError, match=message):
        parse_assignment(text)


@pytest.mark.parametrize("text, fails", [
    ("[" * MAX_JSON_DEPTH + "]" * MAX_JSON_DEPTH, False),
    ("[" * (MAX_JSON_DEPTH + 1) + "]" * (MAX_JSON_DEPTH + 1), True),
    ('["' + "[" * 5000 + '"]', False),  # brackets inside a string are text
    ('["\\\\"' + "[" * 5000 + '"]', True),  # an escaped backslash ends before the quote
])
def test_nesting_is_counted_outside_strings(text, fails):
    if fails:
        with pytest.raises(ConfigError, match="nested too deeply"):
            parse_json(text)
    else:
        parse_json(text)


@pytest.mark.parametrize("options, message", [
    ({"accumulate_weights": 5}, "options.accumulate_weights: must be true or false, not 5"),
    ({"history_ms": 1500.0}, "options.history_ms: must be an integer"),
    ({"history_ms": 10**30}, "options.history_ms: 10* is out of range"),
    ({"edge_sigma_cm": True}, "options.edge_sigma_cm: must be a number"),
    ({"edge_sigma_cm": 10**400}, "options.edge_sigma_cm: 10* is out of range"),
    ({"motion_model": 7}, "options.motion_model: 7 is out of range"),
    ({"kld_error": "0.1"}, "options.kld_error: must be a number"),
    ({"min_particles": 100, "max_particles": 50}, "min_particles .100. must not exceed"),
])
def test_an_options_file_names_the_field_at_fault(tmp_path, options, message):
    path = tmp_path / "options.json"
    path.write_text(json.dumps({"options": options}))
    with pytest.raises(ConfigError, match=message) as error:
        load_estimator_options(path)
    assert str(error.value).startswith(f"{path}: ")


def test_an_options_file_sets_what_it_names_over_the_recommended_values(tmp_path):
    # A team writes what it changes: every field left out stays recommended, not off.
    path = tmp_path / "options.json"
    path.write_text(json.dumps({"options": {"history_ms": 900, "accumulate_weights": False,
                                            "edge_sigma_cm": 1}}))
    options = load_estimator_options(path)
    assert (options.history_ms, options.accumulate_weights, options.edge_sigma_cm) == \
        (900, False, 1.0)
    recommended = type(options)()
    named = {"history_ms", "accumulate_weights", "edge_sigma_cm"}
    assert {k: v for k, v in options.to_dict().items() if k not in named} == \
        {k: v for k, v in recommended.to_dict().items() if k not in named}
    assert recommended.detect_collisions and recommended != type(options).specified()
    path.write_text('{"options": {}}')
    assert load_estimator_options(path) == recommended == load_estimator_options()
