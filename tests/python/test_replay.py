"""velmor.replay end to end: the simulator records (lock step and real time), the command line
replays, compares with another configuration, plots, writes JSON, and refuses bad input."""

import json
import subprocess
import sys

import pytest

from recording_helpers import mcap_check
from velmor import record
from velmor.config import config_to_dict
from velmor.replay.cli import main as replay_main
from velmor.sim import SimConfig, run
from velmor.sim.cli import main as sim_main

SIM_S = 4.0


@pytest.fixture(scope="module")
def sim_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("sim") / "run.mcap"
    run(SimConfig(duration=SIM_S, seed=5, record=path))
    return path


def replay_cli(capsys, *args):
    code = replay_main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def test_lockstep_sim_recording_is_repeatable_and_replays_identically(tmp_path, sim_log,
                                                                      capsys):
    again = tmp_path / "again.mcap"
    assert sim_main(["--duration", str(SIM_S), "--seed", "5", "--out", "",
                     "--record", str(again)]) == 0
    assert "wrote " + str(again) in capsys.readouterr().out
    assert again.read_bytes() == sim_log.read_bytes()

    code, out, err = replay_cli(capsys, sim_log, "--no-progress")
    assert code == 0, err
    assert "IDENTICAL" in out and "ground-truth samples" in out
    result = record.replay(sim_log)
    assert result.all_matched and len(result.truth) == int(SIM_S * 100) + 1
    summary, = mcap_check(sim_log)
    assert summary["topics"]["/localization/truth"] == len(result.truth)


def test_realtime_sim_recording_of_the_live_service_replays_identically(tmp_path):
    path = tmp_path / "live.mcap"
    run(SimConfig(duration=1.5, seed=3, realtime=True, record=path))
    result = record.replay(path)
    # The live service polls a Python odometry from its tick thread.
    assert result.all_matched and result.odometry_inputs > 20 and result.observation_inputs > 5
    assert len(result.truth) > 100
    mcap_check(path)


def test_changed_configuration_is_compared_and_scored_against_the_truth(tmp_path, sim_log,
                                                                        capsys):
    config = tmp_path / "tuning.json"
    config.write_text(json.dumps({"particle_count": 64, "rng_seed": 99}))
    report, picture = tmp_path / "replay.json", tmp_path / "replay.png"
    code, out, err = replay_cli(capsys, sim_log, "--config", config, "--set",
                                "process_heading_noise_rad=0.004", "--set", "rng_seed=98",
                                "--json", report, "--plot", picture)
    assert code == 0, err  # the differences were asked for
    assert "CHANGED" in out and "open loop" in out and "first diff" in out
    summary = json.loads(report.read_text())
    recorded = summary["recorded_config"]  # the simulator's default configuration
    assert summary["changed_fields"] == {
        "particle_count": {"recorded": recorded["particle_count"], "replayed": 64},
        "process_heading_noise_rad": {"recorded": recorded["process_heading_noise_rad"],
                                      "replayed": 0.004},
        "rng_seed": {"recorded": 5, "replayed": 98},  # --set wins over --config
    }
    assert summary["config"]["process_translation_noise_m"] == \
        summary["recorded_config"]["process_translation_noise_m"]  # kept from the recording
    assert summary["first_difference"]["sequence"] == 1
    assert summary["differences"]["position_max_cm"] > 0
    truth = summary["truth"]
    assert truth["samples"] == int(SIM_S * 100) + 1
    assert truth["recorded"]["position_rmse_cm"] != truth["replayed"]["position_rmse_cm"]
    assert summary["wall"]["replay_s"] > 0
    assert picture.stat().st_size > 10_000


def test_configuration_equal_to_the_recorded_one_replays_identically(tmp_path, sim_log, capsys):
    config = tmp_path / "same.json"
    config.write_text(json.dumps(config_to_dict(record.recorded_config(sim_log))))
    code, out, _ = replay_cli(capsys, sim_log, "--config", config)
    assert code == 0 and "IDENTICAL" in out and "configuration" not in out


def test_a_replay_that_should_be_exact_and_is_not_exits_1(tmp_path, capsys):
    from velmor import localization as loc
    from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
    from velmor.foundation import Pose

    path = tmp_path / "tampered.mcap"
    unit, tracker = ParticleFilter(loc.LocalizationConfig(particle_count=32, rng_seed=3),
                                   options=EstimatorOptions.specified()), \
        OdometryTracker()
    recorder = record.Recorder(path, clock="simulated", wait_when_full=True)
    recorder.attached(unit, tracker)
    for i in range(1, 20):
        recorder.set_time_ns(i * 10_000_000)
        if i == 10:
            unit.move(Pose(0.05, 0.0, 0.0))  # a step the recording never sees
        recorder.apply(tracker, unit, Pose(0.5 + 0.01 * i, 0.5, 0.0))
    recorder.close()
    code, out, _ = replay_cli(capsys, path)
    assert code == 1 and "DIFFERENT" in out and "first diff    input" in out


def _flip_middle(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize("name, make, args, message", [
    ("missing file", None, [], "cannot open recording"),
    ("corrupt chunk", _flip_middle, [], "byte offset"),
    ("cut before its state", lambda p: p.read_bytes()[:40], [], "offset"),
    ("bad --set", None, ["--set", "particle_count=lots"], "particle_count: must be an integer"),
    ("unknown --set field", None, ["--set", "particles=3"], "particles: not a LocalizationConfig"),
    ("bad --config", "config", [], "bogus: not a LocalizationConfig field"),
])
def test_bad_input_exits_2_with_a_clear_message(tmp_path, sim_log, capsys, name, make, args,
                                                message):
    log = sim_log
    if name == "missing file":
        log = tmp_path / "missing.mcap"
    elif make == "config":
        bad = tmp_path / "bad.json"
        bad.write_text('{"bogus": 1}')
        args = ["--config", bad]
    elif make is not None:
        log = tmp_path / "damaged.mcap"
        log.write_bytes(make(sim_log))
    code, out, err = replay_cli(capsys, log, *args)
    assert code == 2 and out == ""
    assert message in err and err.startswith("velmor.replay: error: ")


def test_unwritable_recording_path_is_a_sim_error(tmp_path, capsys):
    (tmp_path / "a-file").write_text("")
    code = sim_main(["--duration", "0.2", "--out", "", "--record",
                     str(tmp_path / "a-file" / "run.mcap")])
    assert code == 2
    assert "a-file is not a folder" in capsys.readouterr().err


def test_a_recording_goes_into_new_folders_like_the_other_outputs(tmp_path, capsys):
    path = tmp_path / "new" / "run.mcap"
    assert sim_main(["--duration", "0.2", "--out", "", "--record", str(path)]) == 0
    assert record.replay(path).all_matched


def test_module_entry_point_and_help():
    done = subprocess.run([sys.executable, "-m", "velmor.replay", "--help"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0
    assert "OPEN LOOP" in done.stdout and "--set FIELD=VALUE" in done.stdout
    assert "exit status" in done.stdout
