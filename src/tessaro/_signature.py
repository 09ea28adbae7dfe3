"""``inspect.Signature`` of a native function, read from the signature text that
the binding layer reports (``__nb_signature__``), the text the stubs are
generated from. Annotations are kept as that text."""


class ClassSignature:
    """``__signature__`` of a native class: its constructor's, without self.

    Early 3.11 releases of ``inspect`` give up on a class whose ``__new__``
    is not written in Python instead of trying ``__init__``; every release
    reads ``__signature__`` first."""

    def __get__(self, instance, owner):
        if instance is not None:
            raise AttributeError("__signature__")
        sig = owner.__dict__["__init__"].__signature__
        return sig.replace(parameters=list(sig.parameters.values())[1:])


def from_binding(fn):
    """The signature of a function with one overload; None for several, so
    that ``inspect.signature`` reports that it has none."""
    # Imported here: the native modules import this one when they load.
    import ast
    import inspect

    _P = inspect.Parameter
    overloads = fn.__nb_signature__
    if len(overloads) != 1:
        return None
    text, _doc, defaults = overloads[0]
    # Default values the text does not spell out are \0, \1, ... in it; a
    # default given as text is \=0, \=1, ...
    values = {}
    for i, value in enumerate(defaults or ()):
        if isinstance(value, str) and f"\\={i}" in text:
            text = text.replace(f"\\={i}", value, 1)
        else:
            values[f"_default_{i}"] = value
            text = text.replace(f"\\{i}", f"_default_{i}", 1)
    node = ast.parse(text + ": ...").body[0]

    def default(expr):
        if expr is None:
            return _P.empty
        if isinstance(expr, ast.Name) and expr.id in values:
            return values[expr.id]
        return ast.literal_eval(expr)

    def annotation(expr):
        return _P.empty if expr is None else ast.unparse(expr)

    a = node.args
    positional = a.posonlyargs + a.args
    pos_defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    params = [
        _P(p.arg, _P.POSITIONAL_ONLY if i < len(a.posonlyargs) else _P.POSITIONAL_OR_KEYWORD,
           default=default(d), annotation=annotation(p.annotation))
        for i, (p, d) in enumerate(zip(positional, pos_defaults))
    ]
    if a.vararg:
        params.append(_P(a.vararg.arg, _P.VAR_POSITIONAL, annotation=annotation(a.vararg.annotation)))
    params += [_P(p.arg, _P.KEYWORD_ONLY, default=default(d), annotation=annotation(p.annotation))
               for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append(_P(a.kwarg.arg, _P.VAR_KEYWORD, annotation=annotation(a.kwarg.annotation)))
    return inspect.Signature(params, return_annotation=annotation(node.returns))
