"""Reference pages of the native modules, written from their type stubs.

The extension modules ``soilstep.abstract`` and ``soilstep.utilities`` carry no docstrings of
their own and generated signatures such as ``arg0: numpy.ndarray[numpy.float64[3, 3]]``; their
``.pyi`` stubs carry the signatures and docstrings a user reads. ``.. stubmodule::
soilstep.abstract`` parses the stub and writes the module, its classes, methods, properties and
attributes as ``py:`` directives, so that they can be cross-referenced like any other API.

The stub also declares methods that a model subclass defines (``compute_f`` and the like), which
the native classes do not have; every other name in the stub must exist in the imported module
and every public name of the module must be in the stub, or the build warns: a reference page
that disagrees with the module is a fault.
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# Private aliases of the stubs, shown as what they stand for.
ALIASES = {"_Array": "numpy.ndarray", "_ArrayLike": "numpy.typing.ArrayLike"}

# Methods that the stubs declare for the subclass to define: not attributes of the base class.
SUBCLASS_HOOKS = {
    "Elastic": {"compute_D_e"},
    "Elastoplastic": {"compute_f", "compute_derivatives",
                      "compute_elastic_state_variable_increment", "compute_derivatives_jacobian",
                      "compute_D_e_jacobian", "compute_strain_state_variable_increment",
                      "compute_loading_start_state"},
}


class _Aliases(ast.NodeTransformer):
    def visit_Name(self, node: ast.Name) -> ast.AST:
        if node.id in ALIASES:
            return ast.copy_location(ast.Name(id=ALIASES[node.id], ctx=node.ctx), node)
        return node


def _annotation(node: ast.expr | None) -> str:
    return "" if node is None else ast.unparse(_Aliases().visit(node))


def _signature(function: ast.FunctionDef) -> str:
    """The argument list without ``self``, with the stub's ``/`` and annotations."""
    args = function.args
    parts: list[str] = []
    positional = args.posonlyargs + args.args
    for index, arg in enumerate(positional):
        if index == 0 and arg.arg == "self":
            continue
        text = arg.arg
        if arg.annotation is not None:
            text += f": {_annotation(arg.annotation)}"
        parts.append(text)
        if args.posonlyargs and index == len(args.posonlyargs) - 1:
            parts.append("/")
    text = f"({', '.join(parts)})"
    if function.returns is not None:
        text += f" -> {_annotation(function.returns)}"
    return text


def _indented(text: str | None, indent: str) -> list[str]:
    if not text:
        return []
    lines = [indent + line if line.strip() else "" for line in _dedent(text).splitlines()]
    return [""] + lines


def _dedent(text: str) -> str:
    # Docstrings as Python keeps them: the first line flush, the others indented.
    return inspect.cleandoc(text)


def _is_property(function: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in function.decorator_list)


def _is_setter(function: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr == "setter"
               for d in function.decorator_list)


def _class_lines(module: str, cls: ast.ClassDef) -> list[str]:
    bases = ", ".join(ast.unparse(base) for base in cls.bases)
    init = next((n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"),
                None)
    signature = _signature(init).split(" -> ")[0] if init is not None else "()"
    lines = [f".. py:class:: {cls.name}{signature}", f"   :module: {module}"]
    lines += _indented(ast.get_docstring(cls), "   ")
    if bases:
        lines += ["", f"   Bases: :class:`{bases if '.' in bases else module + '.' + bases}`"]
    body = cls.body
    for index, node in enumerate(body):
        docstring = None
        if isinstance(node, ast.FunctionDef):
            if node.name.startswith("_") or _is_setter(node):
                continue
            docstring = ast.get_docstring(node)
            if _is_property(node):
                lines += ["", f"   .. py:property:: {node.name}", f"      :module: {module}"]
                if node.returns is not None:
                    lines.append(f"      :type: {_annotation(node.returns)}")
            else:
                lines += ["", f"   .. py:method:: {node.name}{_signature(node)}",
                          f"      :module: {module}"]
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            # An attribute's docstring is the string literal that follows it.
            following = body[index + 1] if index + 1 < len(body) else None
            if (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
                    and isinstance(following.value.value, str)):
                docstring = following.value.value
            lines += ["", f"   .. py:attribute:: {node.target.id}", f"      :module: {module}",
                      f"      :type: {_annotation(node.annotation)}"]
        else:
            continue
        lines += _indented(docstring, "      ")
    return lines


def _stub_path(module: str) -> Path:
    package, _, name = module.rpartition(".")
    module_spec = importlib.util.find_spec(package)
    # An editable install may spread the package over several folders.
    folders = [] if module_spec is None else module_spec.submodule_search_locations or []
    for folder in folders:
        path = Path(folder) / f"{name}.pyi"
        if path.is_file():
            return path
    raise ValueError(f"no stub {name}.pyi in the package {package!r}")


def _compare_with_module(module: str, tree: ast.Module, location: tuple[str, int]) -> None:
    """Warn where the stub and the imported module disagree on the public names."""
    imported = importlib.import_module(module)
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    stub_classes = {c.name for c in classes}
    public = {name for name, value in vars(imported).items()
              if not name.startswith("_") and isinstance(value, type)
              and value.__module__ == module}
    for name in sorted(public - stub_classes):
        logger.warning("%s.%s is not in the stub %s.pyi", module, name, module, location=location)
    for cls in classes:
        real = getattr(imported, cls.name, None)
        if real is None:
            logger.warning("%s.%s is in the stub but not in the module", module, cls.name,
                           location=location)
            continue
        stub = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}
        stub |= {n.target.id for n in cls.body
                 if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
        stub = {n for n in stub if not n.startswith("_")}
        names = {n for n in vars(real) if not n.startswith("_")}
        hooks = SUBCLASS_HOOKS.get(cls.name, set())
        for name in sorted(stub - names - hooks):
            logger.warning("%s.%s.%s is in the stub but not in the module", module, cls.name,
                           name, location=location)
        for name in sorted(names - stub):
            logger.warning("%s.%s.%s is not in the stub", module, cls.name, name,
                           location=location)


class StubModule(SphinxDirective):
    """``.. stubmodule:: package.module``: the module's reference from its ``.pyi`` stub."""

    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        module = self.arguments[0]
        path = _stub_path(module)
        self.env.note_dependency(str(path))
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        _compare_with_module(module, tree, self.get_location())
        lines = [f".. py:module:: {module}"]
        lines += _indented(ast.get_docstring(tree), "")
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                lines += [""] + _class_lines(module, node)
            elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                lines += ["", f".. py:function:: {node.name}{_signature(node)}",
                          f"   :module: {module}"]
                lines += _indented(ast.get_docstring(node), "   ")
        source = str(path)
        content = StringList(lines, source=source)
        container = nodes.container()
        self.state.nested_parse(content, self.content_offset, container)
        return container.children


def setup(app):  # noqa: D103 - the Sphinx entry point
    app.add_directive("stubmodule", StubModule)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
