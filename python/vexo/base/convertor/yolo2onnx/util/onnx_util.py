"""The Darknet parser and ONNX graph builder; the work is done by the compiled core."""
import onnx

from vexo.api.vexo_base import _darknet_build_onnx, _darknet_parse_cfg


class DarkNetParser:
    """Reads a Darknet layer-configuration file."""

    def parse_cfg_file(self, cfg_file_path):
        """Returns the sections in file order, each as (type, [(key, value), ...])."""
        return _darknet_parse_cfg(cfg_file_path)


class GraphBuilderONNX:
    """Builds an ONNX model from parsed sections and a Darknet weights file."""

    def __init__(self):
        self.has_custom_node = False

    def build_onnx_graph(self, layer_configs, weights_file_path):
        data, self.has_custom_node = _darknet_build_onnx(layer_configs, weights_file_path)
        return onnx.load_from_string(data)
