"""The stub, tarqen_cam.pyi, against the module: the names it declares and each function's parameters.

An editor and a type checker know the module only through the stub; a name the module gained or lost,
or a parameter renamed, made keyword-only or given a default there and not here, misleads both.
pybind11 writes each function's signature as the first line of its docstring, and that is what the
stub's signatures are compared with: the parameters' names, their order, which are keyword-only and
which have defaults. The types are left alone: pybind11 spells them its own way.
"""

import ast
import collections.abc
import re

import pytest
import tarqen_cam

from conftest import SOURCE_DIR

STUB = ast.parse((SOURCE_DIR / "python" / "tarqen_cam.pyi").read_text())
# The stub's own type aliases (NAME = a type), for annotations only; what the module holds, the stub
# declares with an annotation (NAME: type) or as a class or function.
STUB_ONLY = {t.id for node in STUB.body if isinstance(node, ast.Assign) for t in node.targets if isinstance(t, ast.Name)}


def stub_names(body):
    """Every public name a module or class body of the stub declares."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
    return {name: node for name, node in names.items() if not name.startswith("_") or name == "__version__"}


def stub_classes():
    return {name: node for name, node in stub_names(STUB.body).items() if isinstance(node, ast.ClassDef)}


def runtime_members(cls):
    """The public members the class itself defines (not those of object or a base outside the module)."""
    members = set()
    for klass in cls.__mro__:
        if klass.__module__ != "tarqen_cam":
            continue
        members |= {name for name in vars(klass) if not name.startswith("_")}
    return members


def split_top_level(text):
    """Splits a parameter list at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_parameters(function):
    """(name, keyword-only, has a default) for each parameter of pybind11's signature line, self left out."""
    first_line = function.__doc__.splitlines()[0]
    match = re.match(r"^\w+\((.*)\) -> .*$", first_line)
    assert match, f"no pybind11 signature in {function.__qualname__}'s docstring: {first_line!r}"
    parameters, keyword_only = [], False
    for part in split_top_level(match.group(1)):
        if part == "*":
            keyword_only = True
            continue
        name = part.split(":")[0].split("=")[0].strip()
        if name == "self":
            continue
        parameters.append((name, keyword_only, "=" in part))
    return parameters


def stub_parameters(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    parameters = [(a.arg, False, d) for a, d in zip(positional, defaults) if a.arg != "self"]
    parameters += [(a.arg, True, d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return parameters


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def test_module_names_match():
    declared = set(stub_names(STUB.body)) - STUB_ONLY
    present = {name for name in dir(tarqen_cam) if not name.startswith("_")} | {"__version__"}
    assert declared - present == set(), "in the stub, not in the module"
    assert present - declared == set(), "in the module, not in the stub"


@pytest.mark.parametrize("name", sorted(stub_classes()))
def test_class_members_match(name):
    node = stub_classes()[name]
    cls = getattr(tarqen_cam, name)
    declared = set(stub_names(node.body))
    if issubclass(cls, tuple) and hasattr(cls, "_fields"):
        # A namedtuple: its fields, in their order.
        fields = [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
        assert tuple(fields) == cls._fields
        return
    if issubclass(cls, BaseException):
        base_names = [b.id for b in node.bases if isinstance(b, ast.Name)]
        assert [c.__name__ for c in cls.__bases__] == base_names
        return
    present = runtime_members(cls)
    # What the stub's bases declare for it (Mapping's keys, items, values, get).
    for base in node.bases:
        if isinstance(base, ast.Subscript) and isinstance(base.value, ast.Name) and base.value.id == "Mapping":
            declared |= {n for n in dir(collections.abc.Mapping) if not n.startswith("_")}
    assert declared - present == set(), "in the stub, not in the module"
    assert present - declared == set(), "in the module, not in the stub"


def functions():
    """Every function and method of the stub that is no property, as (qualified name, stub node, runtime object)."""
    found = []
    for name, node in stub_names(STUB.body).items():
        if isinstance(node, ast.FunctionDef):
            found.append((name, node, getattr(tarqen_cam, name)))
    for class_name, class_node in stub_classes().items():
        cls = getattr(tarqen_cam, class_name)
        if issubclass(cls, (tuple, BaseException)):
            continue
        for node in class_node.body:
            if not isinstance(node, ast.FunctionDef) or is_property(node):
                continue
            # The protocol methods Python's own types give (Mapping's, the iterators') have no
            # pybind11 signature to compare with.
            runtime = vars(cls).get(node.name)
            if runtime is None or not (runtime.__doc__ or "").startswith(node.name + "("):
                continue
            found.append((f"{class_name}.{node.name}", node, runtime))
    return found


def same_parameters(stub, runtime):
    """pybind11 names a parameter the bindings leave unnamed argN, which any name in the stub matches,
    and a method that takes any arguments (*args) matches any positional parameters."""
    if [name for name, _, _ in runtime] == ["*args"]:
        return all(not keyword_only for _, keyword_only, _ in stub)
    if len(stub) != len(runtime):
        return False
    for (stub_name, *stub_rest), (runtime_name, *runtime_rest) in zip(stub, runtime):
        if stub_rest != runtime_rest or (stub_name != runtime_name and not re.fullmatch(r"arg\d+", runtime_name)):
            return False
    return True


@pytest.mark.parametrize("name,node,runtime", functions(), ids=[f[0] for f in functions()])
def test_parameters_match(name, node, runtime):
    stub, present = stub_parameters(node), runtime_parameters(runtime)
    assert same_parameters(stub, present), f"the stub's {stub} against the module's {present}"
