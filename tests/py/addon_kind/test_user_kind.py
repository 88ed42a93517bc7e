"""get_node_attr: what a user-defined operator type reads from its bare ONNX node."""
import pytest
from onnx import helper

from vexo.api import user_kind


def test_get_node_attr_decodes_as_onnx_does_with_single_strings_as_text():
    node = helper.make_node("MyOp", ["x"], ["y"], axis=1, mode=b"nearest", words=["a", "b"], scales=[0.5, 2.0])
    node.attribute.append(helper.make_attribute("axis", 7))  # a second one of the same name is never read
    assert user_kind.get_node_attr(node, "axis") == 1
    assert user_kind.get_node_attr(node, "mode") == "nearest"
    assert user_kind.get_node_attr(node, "words") == [b"a", b"b"]
    assert user_kind.get_node_attr(node, "scales") == [0.5, 2.0]
    assert user_kind.get_node_attr(node, "Axis") is None
    assert user_kind.get_node_attr(helper.make_node("MyOp", [], []), "axis") is None


def test_get_node_attr_refuses_a_string_that_is_not_utf8():
    node = helper.make_node("MyOp", [], [], mode=b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        user_kind.get_node_attr(node, "mode")
