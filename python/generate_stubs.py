"""Writes .pyi stubs for the velmor extension modules next to them (build step).

mypy's stub generator for C modules does the walking; what it would get wrong about pybind11's
docstrings is settled here, so that every stub is valid and checks under mypy --strict:

- Signatures come only from the lines pybind11 writes (the first line, or the numbered lines of
  an overloaded function). A call quoted in the prose ("tracker.apply(filter, reading)") is not
  an overload, and keyword-only arguments after a bare * are kept.
- A property's type comes from its getter's signature, never from its prose: mypy would read
  "Particle headings, radians: a new array" as the type "Particle headings, radians".
- pybind11's type names become annotations: numpy.ndarray[T] is numpy.typing.NDArray[T], a path
  argument takes str or os.PathLike[str] and a path result is a pathlib.Path, and bare
  containers get their parameters (Any where the binding does not say).
- __eq__ and __ne__ take object: pybind11's operators answer NotImplemented for other types.
"""

import ast
import importlib
import pathlib
import re
import sys

MODULES = ("foundation", "hal", "map", "localization", "estimator", "filter", "record", "live")

# Bare names of generic types, with the parameters they stand for.
BARE_GENERICS = {
    "dict": "Dict[Any, Any]",
    "list": "List[Any]",
    "tuple": "Tuple[Any, ...]",
    "Iterable": "Iterable[Any]",
    "Iterator": "Iterator[Any]",
    "Callable": "Callable[..., Any]",
    "handle": "Any",
}
BARE = re.compile(r"(?<![\w.])(%s)(?![\w.\[])" % "|".join(BARE_GENERICS))
NDARRAY = re.compile(r"numpy\.ndarray(\[(bool|[\w.]+)\])?")
PATH_LIKE = re.compile(r"(?<![\w.])os\.PathLike(?![\w\[])")
# pybind11's first docstring line of an overloaded function, before the numbered signatures.
OVERLOADED = "(*args, **kwargs)\nOverloaded function.\n"


def annotation(pybind_type, result):
    """A valid annotation for a type as pybind11 spells it, for a result or an argument."""

    def ndarray(match):
        element = match.group(2)
        if element is None:
            return "numpy.typing.NDArray[Any]"
        return f"numpy.typing.NDArray[{'numpy.bool_' if element == 'bool' else element}]"

    typ = NDARRAY.sub(ndarray, pybind_type)
    typ = PATH_LIKE.sub("pathlib.Path" if result else "Union[str, os.PathLike[str]]", typ)
    return BARE.sub(lambda m: BARE_GENERICS[m.group(1)], typ)


def split_top_level(text, separator=","):
    """Splits at separators outside brackets, parentheses, braces, angle brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and not text.startswith("->", i - 1):
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def parse_signature(line, name):
    """A mypy FunctionSig from one pybind11 signature line "name(args) -> result", else None."""
    from mypy.stubdoc import ArgSig, FunctionSig

    if not line.startswith(name + "("):
        return None
    body, arrow, result = line[len(name) + 1:].rpartition(") -> ")
    if not arrow:
        return None
    args = []
    for arg in split_top_level(body):
        if arg == "*":
            args.append(ArgSig("*"))
            continue
        if arg.startswith("*"):
            args.append(ArgSig(arg))
            args[-1].type = "Any"
            continue
        declared, _, default = arg.partition(" = ")
        arg_name, _, typ = declared.partition(": ")
        args.append(ArgSig(arg_name, default=bool(default)))
        # Assigned after construction: mypy's own check rejects the "..." of Tuple[Any, ...].
        args[-1].type = annotation(typ, result=False) if typ else None
    if name in ("__eq__", "__ne__") and len(args) == 2:
        args[1].type = "object"
    return FunctionSig(name=name, args=args, ret_type=annotation(result.strip(), result=True))


def signatures(doc, name):
    """Every signature pybind11 wrote into a docstring, in order; empty when it wrote none."""
    if not doc:
        return []
    if doc.startswith(name + OVERLOADED):
        lines = [m.group(1) for m in re.finditer(r"^\d+\. (.*)$", doc, re.MULTILINE)]
    else:
        lines = doc.splitlines()[:1]
    found = [parse_signature(line, name) for line in lines]
    return [sig for sig in found if sig is not None]


def make_signature_generator():
    from mypy import stubgenc
    from mypy.stubdoc import ArgSig, FunctionSig

    class PybindSignatures(stubgenc.SignatureGenerator):
        def get_function_sig(self, func, module_name, name):
            func = getattr(func, "__func__", func)  # a classmethod's function has the docstring
            return signatures(getattr(func, "__doc__", None), name) or None

        def get_method_sig(self, func, module_name, class_name, name, self_var):
            found = self.get_function_sig(func, module_name, name)
            if not found and name == "__init__":
                # pybind11's stand-in for a class without constructor: it raises TypeError.
                rest = [ArgSig("*args"), ArgSig("**kwargs")]
                for arg in rest:
                    arg.type = "Any"
                return [FunctionSig(name=name, args=[ArgSig(self_var)] + rest, ret_type="None")]
            return found

    return PybindSignatures()


def property_stub(name, obj, static_properties, rw_properties, ro_properties, readonly,
                  module=None, imports=None):
    """Stands in for mypy's generate_c_property_stub: the type is the getter's result type."""
    from mypy import stubgenc

    if stubgenc.is_skipped_attribute(name):
        return
    getter_doc = getattr(getattr(obj, "fget", None), "__doc__", None) or ""
    match = re.match(r"^\w*\((.*)\) -> (.+)$", getter_doc.split("\n", 1)[0])
    typ = annotation(match.group(2).strip(), result=True) if match else "Any"
    if module is not None and imports is not None:
        typ = stubgenc.strip_or_import(typ, module, imports)
    if stubgenc.is_static_property(obj):
        trailing = "  # read-only" if readonly else ""
        static_properties.append(f"{name}: ClassVar[{typ}] = ...{trailing}")
    elif readonly:
        ro_properties.extend(["@property", f"def {name}(self) -> {typ}: ..."])
    else:
        rw_properties.append(f"{name}: {typ}")


# Module constants whose element types a value cannot tell.
CONSTANTS = {
    "CONFIG_FIELDS: tuple": "CONFIG_FIELDS: tuple[ConfigField, ...]",
    "OPTION_FIELDS: tuple": "OPTION_FIELDS: tuple[ConfigField, ...]",
    "OPTION_GROUPS: dict": "OPTION_GROUPS: dict[str, tuple[str, ...]]",
    "TOPICS: dict": "TOPICS: dict[str, str]",
    "    names: ClassVar[tuple] = ...": "    names: ClassVar[tuple[str, ...]] = ...",
}


def finish(text):
    """The lines mypy writes from values rather than signatures."""
    lines = []
    for line in text.splitlines():
        line = CONSTANTS.get(line, line)
        if line.strip().startswith("__entries: "):
            continue  # pybind11's private table of an enum's members
        if line.strip() == "__hash__: ClassVar[None] = ...":
            # A class with == but no hash is unhashable; this is how stubs say so.
            line += "  # type: ignore[assignment]"
        lines.append(line)
    return "\n".join(lines) + "\n"


def main():
    package_root = pathlib.Path(sys.argv[1])
    # The built package, not the sources beside this script, which Python put first on the path.
    sys.path.insert(0, str(package_root))
    from mypy import stubgenc

    original_strip_or_import = stubgenc.strip_or_import

    def strip_or_import(typ, module, imports):
        # mypy would take the "..." of Tuple[Any, ...] for a module name to import.
        hidden = typ.replace("...", "_ELLIPSIS_")
        return original_strip_or_import(hidden, module, imports).replace("_ELLIPSIS_", "...")

    stubgenc.strip_or_import = strip_or_import
    stubgenc.generate_c_property_stub = property_stub
    generators = [make_signature_generator(), stubgenc.FallbackSignatureGenerator()]
    failed = []
    for name in MODULES:
        target = package_root / "velmor" / f"{name}.pyi"
        # What a module hands on from another (velmor.estimator the filter's options) is
        # imported from there, not stubbed twice.
        module = importlib.import_module(f"velmor.{name}")
        handed_on = {attr: value for attr, value in vars(module).items()
                     if not attr.startswith("_")
                     and str(getattr(value, "__module__", "")).startswith("velmor.")
                     and value.__module__ != module.__name__}
        for attr in handed_on:
            delattr(module, attr)
        try:
            stubgenc.generate_stub_for_c_module(f"velmor.{name}", str(target),
                                                sig_generators=generators)
        finally:
            for attr, value in handed_on.items():
                setattr(module, attr, value)
        imports = "".join(f"from {value.__module__} import {attr} as {attr}\n"
                          for attr, value in sorted(handed_on.items()))
        text = imports + finish(target.read_text())
        target.write_text(text)
        try:
            ast.parse(text, filename=str(target))
        except SyntaxError as error:
            failed.append(f"{target}:{error.lineno}: {error.msg}: {error.text!r}")
    if failed:
        sys.stderr.write("generated stubs are not valid Python:\n" + "\n".join(failed) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
