"""Transform equations: parsing, the checks against a tensor's shape, and the chain of one
direction, against the tables worked out by hand."""
import collections

import numpy as np
import pytest
from onnx import helper

from vexo.utils import _io_remap as m

SRC_LIST = "[',', '[', ']', '=', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9']"
TGT_LIST = "[',', '1']"

ACCEPTED = [
    ("a,b,c->a,b,1,c", (["a", "b", "c"], ["a", "b", "1", "c"], {})),
    ("a,b,c->a,1,b,c", (["a", "b", "c"], ["a", "1", "b", "c"], {})),
    ("a,b,c,d,e->ab,c,d,e", (["a", "b", "c", "d", "e"], ["ab", "c", "d", "e"], {})),
    ("a,b,c,d->a,d,b,c", (["a", "b", "c", "d"], ["a", "d", "b", "c"], {})),
    ("a,b,c,d->ad,c,b", (["a", "b", "c", "d"], ["ad", "c", "b"], {})),
    ("a,b,c,d->d,acb,1", (["a", "b", "c", "d"], ["d", "acb", "1"], {})),
    ("a,bc,de,f[b=2,d=4]->ab,fe,dc,1", (["a", "bc", "de", "f"], ["ab", "fe", "dc", "1"], {"b": 2, "d": 4})),
    ("a,bc,de,f[b=2,c=24,d=4]->ab,fe,dc,1", (["a", "bc", "de", "f"], ["ab", "fe", "dc", "1"], {"b": 2, "c": 24, "d": 4})),
    ("a,1,b->a,b", (["a", "1", "b"], ["a", "b"], {})),
    ("->a", ([""], ["a"], {})),
    ("a,,b->a,b", (["a", "", "b"], ["a", "b"], {})),
    ("a,b->a,b,c", (["a", "b"], ["a", "b", "c"], {})),
    ("a,a->a,a", (["a", "a"], ["a", "a"], {})),
    ("a,bc[b=02]->a,bc", (["a", "bc"], ["a", "bc"], {"b": 2})),
    ("a,bc[b=0]->a,bc", (["a", "bc"], ["a", "bc"], {"b": 0})),
    ("a,bcd[b=2,c=3]->a,bcd", (["a", "bcd"], ["a", "bcd"], {"b": 2, "c": 3})),
    ("a,bb[b=2]->a,bb", (["a", "bb"], ["a", "bb"], {"b": 2})),
    ("a,]->a", (["a", "]"], ["a"], {})),
    ("a,b[c=5]->a,b", (["a", "b"], ["a", "b"], {"c": 5})),
    ("a,b[7=2]->a,b", (["a", "b"], ["a", "b"], {"7": 2})),
]


@pytest.mark.parametrize("eq, expected", ACCEPTED)
def test_accepted_equations(eq, expected):
    assert m.parse_transform(eq) == expected


REFUSED = [
    ("a,b,c", "Transform equation must have one '->' symbol."),
    ("a->b->c", "Transform equation must have one '->' symbol."),
    ("a-->b", f"Invalid symbol '-' in 'a-'. Should be in [a-z], {SRC_LIST}"),
    ("a, b->a, b", f"Invalid symbol ' ' in 'a, b'. Should be in [a-z], {SRC_LIST}"),
    ("A,b->a,b", f"Invalid symbol 'A' in 'A,b'. Should be in [a-z], {SRC_LIST}"),
    ("a,b->a,b,2", f"Invalid symbol '2' in 'a,b,2'. Should be in [a-z], {TGT_LIST}"),
    ("a,é->a,é", f"Invalid symbol 'é' in 'a,é'. Should be in [a-z], {SRC_LIST}"),
    ("a,B[b=x]->a,B", f"Invalid symbol 'B' in 'a,B[b=x]'. Should be in [a-z], {SRC_LIST}"),
    ("a,b[b=2->a,b", "Invalid character assign equation 'a,b[b=2'. Require like '[a=2,e=5]'"),
    ("a,b[b=2]c->a,b", "Invalid character assign equation 'a,b[b=2]c'. Require like '[a=2,e=5]'"),
    ("a,b[b=2][c=3]->a,b", "Invalid character assign equation 'a,b[b=2][c=3]'. Require like '[a=2,e=5]'"),
    ("a,bc[]->a,bc", "Invalid assign symbol '' in transform equation. Should be like 'a=2'"),
    ("a,bc[b=2,]->a,bc", "Invalid assign symbol '' in transform equation. Should be like 'a=2'"),
    ("a,bc[b=2=3]->a,bc", "Invalid assign symbol 'b=2=3' in transform equation. Should be like 'a=2'"),
    ("a,bc[bc=6]->a,bc", "Assign symbol 'bc=6' in transform equation should be single character."),
    ("a,bc[=6]->a,bc", "Assign symbol '=6' in transform equation should be single character."),
    ("a,bc[b=2,b=3]->a,bc", "Assign symbol 'b=3' in transform equation-b=2,b=3 duplicate."),
    ("a->", "Symbol 'a' in src_symbol-'a' should also exist once target_symbol-''."),
    ("a,b->a", "Symbol 'b' in src_symbol-'a,b' should also exist once target_symbol-'a'."),
    ("a,a->a", "Symbol 'a' in src_symbol-'a,a' should also exist once target_symbol-'a'."),
    ("a,bcd[b=2]->a,bcd", "Symbol 'bcd' in src_symbol-'a,bcd' should not have more than one unsigned character."),
    ("a,b2->a,b", "Symbol 'b2' in src_symbol-'a,b2' should not have more than one unsigned character."),
    ("a,b]->a,b", "Symbol 'b]' in src_symbol-'a,b]' should not have more than one unsigned character."),
    # A new axis merged into a group has no axis to come from on the way back.
    ("a,b->1a,b", "Symbol '1' in group '1a' of target_symbol-'1a,b' in transform equation 'a,b->1a,b' should be a "
                  "group of its own: a new axis of size 1 cannot be merged with other symbols."),
    ("a,b->a,b11", "Symbol '1' in group 'b11' of target_symbol-'a,b11' in transform equation 'a,b->a,b11' should be "
                   "a group of its own: a new axis of size 1 cannot be merged with other symbols."),
    ("a,b->a,b,11", "Symbol '1' in group '11' of target_symbol-'a,b,11' in transform equation 'a,b->a,b,11' should "
                    "be a group of its own: a new axis of size 1 cannot be merged with other symbols."),
]


@pytest.mark.parametrize("eq, message", REFUSED)
def test_refused_equations(logs, eq, message):
    with pytest.raises(ValueError) as err:
        m.parse_transform(eq)
    assert str(err.value) == message
    assert logs.errors[0] == message


@pytest.mark.parametrize("eq", ["a,bc[b=x]->a,bc", "a,bc[b=]->a,bc", "a,bc[b=x,bc=2]->a,bc"])
def test_non_integer_value_raises_without_log(logs, eq):
    with pytest.raises(ValueError, match="invalid literal for int"):
        m.parse_transform(eq)
    assert logs.errors == []


def test_each_call_returns_a_new_dict():
    first = m.parse_transform("a,bc[b=2]->a,bc")[2]
    first["x"] = 1
    assert m.parse_transform(transform_equantion="a,bc[b=2]->a,bc")[2] == {"b": 2}


def test_argument_must_be_text():
    with pytest.raises(TypeError):
        m.parse_transform(3)
    # a lone surrogate, as os.fsdecode leaves for bytes that are not UTF-8
    with pytest.raises(ValueError, match=r"^transform_equantion 'a,b\\udc80->a,b' is not UTF-8 text$"):
        m.parse_transform("a,b\udc80->a,b")


SPLIT = "a,bc,de,f[b=2,d=4]->ab,fe,dc,1"


def checked(eq, shape):
    src, tgt, d = m.parse_transform(eq)
    assert m.check_symbol_with_shape(src, shape, d) == 0
    return src, tgt, d


def test_shape_check_completes_dict_in_order(logs):
    _, _, d = checked(SPLIT, [1, 6, 20, 3])
    assert list(d.items()) == [("b", 2), ("d", 4), ("a", 1), ("bc", 6), ("c", 3), ("de", 20), ("e", 5), ("f", 3)]
    _, _, d = checked(SPLIT, [1, "M", 20, 3])
    assert d["bc"] == "M" and d["c"] == "M/2"
    _, _, d = checked("a,bc[b=2]->a,bc", [1, ""])
    assert d["c"] == "/2"
    assert logs.raw == []


SHAPE_CHECKS = [
    # equation, shape, error (or None), warnings, entries checked afterwards
    (SPLIT, [1, 7, 20, 3], "Symbol 'c' with infer shape '3.5' is invalid.", [], {"a": 1, "bc": 7}),
    ("a,bc[b=2,c=3]->bc,a", [1, 8], "Symbol 'bc' with infer shape '6' is invalid. Equire 8 in model", [], {}),
    ("a,bc[b=2,c=3]->bc,a", [1, 6], None, [], {"bc": 6}),
    ("a,bc[b=2,c=3]->bc,a", [1, "K"], None,
     ["Symbol 'bc' infer shape is '6'. It's define 'K' in model. Changed from unknown to specific value"], {"bc": 6}),
    ("a,bc[b=2,c=24]->bc,a", [1, 48], None, [], {"bc": 48}),
    ("a,b[a=1]->b,a", ["N", 3], None,
     ["Symbol 'a' assign shape '1'. It's define 'N' in model. Changed from unknown to specific value"], {"a": 1, "b": 3}),
    ("a,b[a=1]->b,a", [3, 3], None, [], {"a": 1, "b": 3}),
    ("a,1,b->a,b", [2, 5, 3], None, [], {"a": 2, "b": 3}),
    ("a,bc[b=0]->a,bc", [1, 6], "Symbol 'c' with infer shape 'inf' is invalid.", [], {}),
    # a group whose sizes multiply past 64 bits (found by the fuzz target)
    ("a,bc[b=4294967296,c=4294967296]->bc,a", [1, 6], "The size of symbol 'bc' does not fit a 64-bit dimension",
     [], {}),
]


@pytest.mark.parametrize("eq, shape, error, warnings, entries", SHAPE_CHECKS)
def test_shape_checks(logs, eq, shape, error, warnings, entries):
    src, _, d = m.parse_transform(eq)
    if error:
        with pytest.raises(ValueError) as err:
            m.check_symbol_with_shape(src, shape, d)
        assert str(err.value) == error
    else:
        assert m.check_symbol_with_shape(symbol=src, shape=shape, char_assign_dict=d) == 0
        assert "1" not in d
    assert logs.warnings == warnings
    assert entries.items() <= d.items()


def test_shape_check_fills_an_ordered_dict_through_its_own_order(logs):
    d = collections.OrderedDict(b=2, d=4)
    assert m.check_symbol_with_shape(["a", "bc", "de", "f"], [1, 6, 20, 3], d) == 0
    assert list(d.items()) == [("b", 2), ("d", 4), ("a", 1), ("bc", 6), ("c", 3), ("de", 20), ("e", 5), ("f", 3)]
    d.move_to_end("c")
    assert list(d)[-1] == "c"


def test_rank_mismatch_returns_false_untouched(logs):
    d = {"b": 2}
    assert m.check_symbol_with_shape(["a", "b", "c"], [1, 2, 3, 4], d) is False
    assert d == {"b": 2} and logs.raw == []


@pytest.mark.parametrize("groups, d, error", [
    (["ab", "c"], {"a": "N", "b": "M", "c": 3}, "ab"),
    (["ab", "c"], {"a": "N", "b": 2, "c": 3}, None),
    (["a1"], {"a": "N"}, "a1"),
    (["ab"], {"a": "1", "b": "N"}, None),
    (["1", "a"], {"a": "N"}, None),
])
def test_dyn_valid(logs, groups, d, error):
    if error:
        with pytest.raises(ValueError, match="with more than one unsign"):
            m.check_symbol_dyn_valid(groups, d)
        assert logs.errors[0] == f"Symbol '{error}' with more than one unsign character is invalid."
    else:
        assert m.check_symbol_dyn_valid(groups, d) == 0


def params(p):
    return (p.shape_1, p.shape_1_mapping, p.perm, p.shape_2, p.shape_2_mapping, p.final_shape)


PARAMS = [
    ("a,b,c->a,b,1,c", [2, 5, 7],
     ([], {}, [], [2, 5, 1, 7], {"0": "0", "1": "1", "2": "3"}, [2, 5, 1, 7]),
     ([2, 5, 7], {"0": "0", "1": "1", "3": "2"}, [], [], {}, [2, 5, 7])),
    ("a,b,c,d->a,d,b,c", [1, 224, 224, 3],
     ([], {}, [0, 3, 1, 2], [], {}, [1, 3, 224, 224]),
     ([], {}, [0, 2, 3, 1], [], {}, [1, 224, 224, 3])),
    ("a,b,c,d->a,d,b,c", ["N", 224, 224, 3],
     ([], {}, [0, 3, 1, 2], [], {}, ["a", 3, 224, 224]),
     ([], {}, [0, 2, 3, 1], [], {}, ["a", 224, 224, 3])),
    (SPLIT, [1, 6, 20, 3],
     ([1, 2, 3, 4, 5, 3], {"0": "0", "1": "1,2", "2": "3,4", "3": "5"}, [0, 1, 5, 4, 3, 2], [2, 15, 12, 1],
      {"0,1": "0", "2,3": "1", "4,5": "2"}, [2, 15, 12, 1]),
     ([1, 2, 3, 5, 4, 3], {"0": "0,1", "1": "2,3", "2": "4,5"}, [0, 1, 5, 4, 3, 2], [1, 6, 20, 3],
      {"0": "0", "1,2": "1", "3,4": "2", "5": "3"}, [1, 6, 20, 3])),
    (SPLIT, ["N", 6, 20, 3],
     (["a", 2, 3, 4, 5, 3], {"0": "0", "1": "1,2", "2": "3,4", "3": "5"}, [0, 1, 5, 4, 3, 2], ["ab", 15, 12, 1],
      {"0,1": "0", "2,3": "1", "4,5": "2"}, ["ab", 15, 12, 1]),
     (["ab/2", 2, 3, 5, 4, 3], {"0": "0,1", "1": "2,3", "2": "4,5"}, [0, 1, 5, 4, 3, 2], ["a", 6, 20, 3],
      {"0": "0", "1,2": "1", "3,4": "2", "5": "3"}, ["a", 6, 20, 3])),
]


@pytest.mark.parametrize("eq, shape, forward, backward", PARAMS)
def test_op_params(eq, shape, forward, backward):
    src, tgt, d = checked(eq, shape)
    before = dict(d)
    assert params(m.get_transfrom_op_params(src, tgt, d)) == forward
    assert params(m.get_transfrom_op_params(base_symbol=tgt, new_symbol=src, char_assign_dict=d)) == backward
    assert d == before


def test_op_params_failures(logs):
    with pytest.raises(ValueError):
        m.get_transfrom_op_params(["ab"], ["ab"], {"a": "N", "b": "M", "ab": "K"})
    assert logs.errors[0] == "Infer reshape failed, invalid shape 'ab'."
    p = m.get_transfrom_op_params(["ab"], ["ab"], {"a": "N", "b": "M"}, True)
    assert p.shape_1 == ["a", "b"]
    logs.clear()
    with pytest.raises(ValueError):
        m.get_transfrom_op_params(["a", "b"], ["a", "a"], {"a": 1, "b": 2})
    assert logs.errors[0] == "Infer transpose failed, invalid permute '[0, 0]'."
    with pytest.raises(ValueError, match="'c' is not in list"):
        m.get_transfrom_op_params(["a", "b"], ["b", "c"], {"a": 1, "b": 2})
    with pytest.raises(KeyError):
        m.get_transfrom_op_params(["ab"], ["ab"], {"a": "N"})


# A merged group whose sizes leave 64 bits, from the model's dims or from the equation's own.
@pytest.mark.parametrize("eq, shape, group", [
    ("a,b,c,d->ad,c,b", [12, 24, 1, 2**62], "ad"),
    ("a,b,c,d,e[a=2147483647,b=922372036854775807]->ab,c,d,e", [1, 1, 1, 1, 1], "ab"),
])
def test_op_params_refuse_a_merged_size_past_64_bits(logs, eq, shape, group):
    src, tgt, d = checked(eq, shape)
    with pytest.raises(ValueError, match=f"The size of symbol '{group}' does not fit a 64-bit dimension"):
        m.get_transfrom_op_params(src, tgt, d)


def test_records():
    p = m.Transfrom_op_params_tuple([], {}, [], [], {}, [1, 2])
    assert repr(p).startswith("transfrom_op_params(") and p.final_shape == [1, 2]
    t = m.Transform_info_tuple("x", "a->a", ["a"], ["a"], {}, p, p)
    assert repr(t).startswith("transform_info(") and t.forward_params is p
    with pytest.raises(TypeError):
        m.Transfrom_op_params_tuple([], {}, [], [], {})
    with pytest.raises(TypeError):
        m.Transform_info_tuple("x", "a->a", ["a"], ["a"], {}, p, p, p)
    # no step at all still carries the full shape
    assert params(m.get_transfrom_op_params(["a", "b"], ["a", "b"], {"a": 2, "b": 3})) == ([], {}, [], [], {}, [2, 3])


RESHAPES = [
    ((1, 3, 224, 224), [1, 3, 224, 224], {}, (1, 3, 224, 224)),
    ((2, 12), [2, "s", 4], {"0": "0", "1": "1,2"}, (2, 3, 4)),
    ((2, 3, 4), [2, "s"], {"0": "0", "1,2": "1"}, (2, 12)),
    ((2, 10), [2, "s", 4], {"0": "0", "1": "1,2"}, None),
    ((2, 10), [2, "s", 0], {"0": "0", "1": "1,2"}, None),
]


@pytest.mark.parametrize("src, shape, mapping, expected", RESHAPES)
def test_dynamic_reshape(logs, src, shape, mapping, expected):
    data = np.arange(np.prod(src), dtype=np.int16).reshape(src)
    out = m.dynamic_reshape(data, shape, mapping)
    if expected is None:
        assert out is None
        assert logs.warnings == [f"npy data with {src}, try reshape to {shape} failed. ignore this data"]
    else:
        assert out.shape == expected and out.dtype == np.int16
        np.testing.assert_array_equal(out.ravel(), data.ravel())


def test_dynamic_reshape_errors():
    with pytest.raises(IndexError):
        m.dynamic_reshape(np.zeros((2, 12)), [2, "s"], {"0": "0"})
    with pytest.raises(ValueError):
        m.dynamic_reshape(np.zeros((2, 12)), [2, 5, 4], {})


# A malformed mapping is named with the entry and what belongs there, in the error's own type.
BAD_MAPPINGS = [
    ({"0": "0,x"}, ValueError, "invalid literal for int() with base 10: 'x' (in the shape_mapping entry '0': '0,x', "
                               "whose key and value are positions joined by ',')"),
    ({"0": "0,5"}, IndexError, "the shape_mapping entry '0': '0,5' names position 5 of the target shape ['a', 12], "
                               "which has 2 positions"),
]


@pytest.mark.parametrize("mapping, kind, message", BAD_MAPPINGS + [
    ({"x": "0"}, ValueError, "invalid literal for int() with base 10: 'x' (in the shape_mapping entry 'x': '0', "
                             "whose key and value are positions joined by ',')"),
    ({"0,9": "0"}, IndexError, "the shape_mapping entry '0,9': '0' names position 9 of the source shape (2, 3, 4), "
                               "which has 3 positions"),
])
def test_dynamic_reshape_names_a_malformed_mapping_entry(logs, mapping, kind, message):
    with pytest.raises(kind) as err:
        m.dynamic_reshape(np.zeros((2, 3, 4)), ["a", 12], mapping)
    assert str(err.value) == message


@pytest.mark.parametrize("mapping, kind, message", BAD_MAPPINGS)
def test_insert_reshape_names_a_malformed_mapping_entry(logs, mapping, kind, message):
    model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["y"], ["z"])], "g", [], []))
    with pytest.raises(kind) as err:
        m.insert_reshape(model, "x", "y", ["a", 12], mapping, 0)
    assert str(err.value) == message
    assert [n.op_type for n in model.graph.node] == ["Relu"]
