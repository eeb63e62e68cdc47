"""The bash completion, word by word, with the few bash-completion helpers it calls stood in."""
import shlex
import subprocess
from pathlib import Path

import pytest

COMPLETION = Path(__file__).resolve().parents[2] / "cli" / "completion" / "brevonix"
HELPERS = r'''
_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD;
                     cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
__ltrim_colon_completions() { :; }
_filedir() { :; }
compopt() { :; }
'''


def complete(line):
    words = line.split(" ")
    script = (HELPERS + f"source {shlex.quote(str(COMPLETION))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); "
              f"COMP_CWORD={len(words) - 1}\n_brevonix\n"
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("line, offered", [
    ("brevonix trigger 0 ", ["PA", "PB", "PC", "PD", "PE", "PF"]),
    ("brevonix trigger 0 PA ", ["ALT", "AND", "OR"]),
    ("brevonix trigger 0 PA A", ["ALT", "AND"]),
    ("brevonix trigger 0 PA AND ", []),
    ("brevonix get 0 p", ["pa", "pb", "pc", "pd", "pe", "pf"]),
    ("brevonix get 0 PB", ["PB"]),
    ("brevonix set 0 pc", ["pc="]),
    ("brevonix dir 0 pa", ["pa=in", "pa=out"]),
    ("brevonix watch 0 PA:", ["PA:ALT", "PA:AND", "PA:OR"]),
    ("brevonix trigger 0 --", ["--filter", "--count", "--idle-timeout", "--format", "--json",
                               "--banner", "--help"]),
    ("brevonix monitor --", ["--filter", "--help"]),
    ("brevonix info 0 --", ["--json", "--open", "--help"]),
    ("brevonix watch 0 pb:A", ["pb:ALT", "pb:AND"]),
    ("brevonix record 0 --b", ["--banner"]),
    ("brevonix watch 0 --b", ["--banner"]),
    ("brevonix record 0 --q", ["--quiet"]),
    ("brevonix mo", ["monitor"]),
    ("brevonix monitor 0 1", ["1", "10", "11", "12", "13", "14", "15"]),
])
def test_each_position_offers_what_is_due(line, offered):
    assert complete(line) == offered
