"""The Caffe model messages (caffe_pb2, generated at build time from our caffe.proto)."""
