"""The type stubs describe the module's real signatures."""

import ast
import inspect
from pathlib import Path

import pytest

from tavrel.neuron_utilities import profiling

STUB = Path(profiling.__file__).with_name("profiling.pyi")


def stub_signatures():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    signatures = {}
    for function in (node for node in tree.body if isinstance(node, ast.FunctionDef)):
        arguments = function.args
        defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
        signatures[function.name] = [
            (argument.arg, None if default is None else ast.literal_eval(default))
            for argument, default in zip(arguments.args, defaults, strict=True)
        ]
    return signatures


@pytest.mark.parametrize("name", ["profile_radius", "neuron_meanshift"])
def test_stub_matches_parameters_and_defaults(name):
    runtime = inspect.signature(getattr(profiling, name)).parameters.values()
    expected = [(p.name, None if p.default is inspect.Parameter.empty else p.default) for p in runtime]
    assert stub_signatures()[name] == expected


def test_stubs_ship_with_the_package():
    assert STUB.is_file() and STUB.with_name("py.typed").is_file()
    assert set(stub_signatures()) == {"profile_radius", "neuron_meanshift"}
