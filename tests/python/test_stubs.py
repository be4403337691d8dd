"""The type stubs describe the real module."""

import ast
import inspect
import pathlib

import pytest

import korva
import korva._korva as ext

STUBS = pathlib.Path(korva.__file__).with_name("_korva.pyi")


def stub_functions():
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stubs_are_shipped():
    assert STUBS.exists()
    assert STUBS.with_name("__init__.pyi").exists()
    assert STUBS.with_name("py.typed").exists()


def test_stub_names_match_module():
    public = [name for name in vars(ext) if not name.startswith("_")]
    assert sorted(stub_functions()) == sorted(public)


@pytest.mark.parametrize("name", ["run_backtest", "parse", "format", "lint", "evaluate"])
def test_stub_parameters_match(name):
    node = stub_functions()[name]
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs and args.vararg is None and args.kwarg is None
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    has_default = [False] * (len(names) - len(args.defaults)) + [True] * len(args.defaults)
    sig = inspect.signature(getattr(korva, name))
    assert names == list(sig.parameters)
    for pname, default, present in zip(names, defaults, has_default):
        real = sig.parameters[pname].default
        if present:
            assert real == default
        else:
            assert real is inspect.Parameter.empty


def test_init_stub_reexports_everything():
    tree = ast.parse(STUBS.with_name("__init__.pyi").read_text())
    imported = {alias.name for node in tree.body if isinstance(node, ast.ImportFrom) for alias in node.names}
    assert imported == {
        "__version__", "run_backtest", "parse", "format", "lint", "evaluate", "Market", "Backtest",
        "set_num_threads", "get_num_threads", "walk_forward", "operators", "config_keys",
        "report_fields", "demo", "plot_sweep",
    }


def stub_class(module, name):
    tree = ast.parse(STUBS.with_name(f"{module}.pyi").read_text())
    return next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name)


@pytest.mark.parametrize("module,cls", [("_market", korva.Market), ("_backtest", korva.Backtest)])
def test_class_stubs_describe_the_classes(module, cls):
    node = stub_class(module, cls.__name__)
    stubbed = {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}
    public = {name for name in vars(cls) if not name.startswith("_") or name == "_repr_html_"}
    dunders = {"__init__", "__getitem__", "__contains__", "__iter__", "__len__"} & set(vars(cls))
    assert set(stubbed) == public | dunders
    for name, item in stubbed.items():
        real = vars(cls)[name]
        is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
        assert is_property == isinstance(real, property), name
        if not is_property:
            params = [a.arg for a in item.args.args]
            defaults = [ast.literal_eval(d) for d in item.args.defaults]
            sig = inspect.signature(real)
            assert params == list(sig.parameters), name
            assert defaults == [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty], name
