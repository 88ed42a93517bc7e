// The Python side of the Caffe front end: the conversions between Python values (Caffe
// messages of caffe_pb2, shape lists, attribute dicts) and the core's, and one bind
// function per module at its package path. Messages cross as serialized bytes.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "base/convertor/caffe/bind_caffe_modules.h"
#include "outside/caffe/c2o_object.h"

namespace vexo::caffe_py {

namespace nb = nanobind;

// A caffe_pb2 message (or its bytes) as the core's message.
caffe_fe::Layer layer_from(nb::handle obj);
// Puts the core's message back into the caller's Python message, in place.
void assign_back(nb::handle target, const google::protobuf::Message& msg);
// A list of shapes; anything else is a type error that says `what` it is.
caffe_fe::Shapes shapes_from(nb::handle obj, const std::string& what = "input_shape");
nb::list shapes_to(const caffe_fe::Shapes& shapes);
// A list of tensor names of the node of `layer`; a text or a name of another type is a type
// error naming the layer and `field`.
caffe_fe::Names names_from(nb::handle obj, const std::string& layer, const char* field);
// "The node of layer '<name>': <field>", the start of those messages.
std::string node_field(const caffe_fe::Layer& l, const char* field);
caffe_fe::Attrs attrs_from(nb::handle dict);
nb::dict attrs_to(const caffe_fe::Attrs& attrs);
nb::object node_to(caffe_fe::C2oNode node);

}  // namespace vexo::caffe_py
