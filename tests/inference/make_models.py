#!/usr/bin/python3
"""Writes the test models into the folder named by the first argument."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def graph(nodes, initializers, input_shape, output_shape, name="window_model"):
    return helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("window", TensorProto.FLOAT, input_shape)],
        [helper.make_tensor_value_info("classes", TensorProto.FLOAT, output_shape)],
        initializers,
    )


def mlp(input_shape=(1, 20, 10), seed=7):
    """A small two-layer MLP over the flattened window, ending in a softmax over four classes."""
    rng = np.random.default_rng(seed)
    w1 = numpy_helper.from_array(rng.normal(0, 0.1, (200, 16)).astype(np.float32), "w1")
    b1 = numpy_helper.from_array(np.zeros(16, np.float32), "b1")
    w2 = numpy_helper.from_array(rng.normal(0, 0.1, (16, 4)).astype(np.float32), "w2")
    b2 = numpy_helper.from_array(np.zeros(4, np.float32), "b2")
    nodes = [
        helper.make_node("Flatten", ["window"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "w1", "b1"], ["hidden"]),
        helper.make_node("Relu", ["hidden"], ["active"]),
        helper.make_node("Gemm", ["active", "w2", "b2"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["classes"], axis=1),
    ]
    inputs = input_shape[1] * input_shape[2]
    if inputs != 200:
        w1 = numpy_helper.from_array(rng.normal(0, 0.1, (inputs, 16)).astype(np.float32), "w1")
    return graph(nodes, [w1, b1, w2, b2], list(input_shape), [1, 4])


def fixed(values, output_shape):
    """Whatever the window, the output holds these values: zero weights and the values as bias."""
    values = np.asarray(values, np.float32)
    w = numpy_helper.from_array(np.zeros((200, values.size), np.float32), "w")
    b = numpy_helper.from_array(values, "b")
    nodes = [
        helper.make_node("Flatten", ["window"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "w", "b"], ["row"]),
    ]
    inits = [w, b]
    if list(output_shape) != [1, values.size]:
        inits.append(numpy_helper.from_array(np.asarray(output_shape, np.int64), "shape"))
        nodes.append(helper.make_node("Reshape", ["row", "shape"], ["classes"]))
    else:
        nodes[-1].output[0] = "classes"
    return graph(nodes, inits, [1, 20, 10], list(output_shape))


def model(g, metadata=(("kvx_feature_schema", "2"),), opsets=(("", OPSET),)):
    m = helper.make_model(g, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    m.ir_version = 8
    for key, value in metadata:
        entry = m.metadata_props.add()
        entry.key = key
        entry.value = value
    return m


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {
        "good": model(mlp()),
        "anomaly": model(fixed([0.02, 0.95, 0.02, 0.01], [1, 4])),
        "normal": model(fixed([0.97, 0.01, 0.01, 0.01], [1, 4])),
        "five_outputs": model(fixed([0.1, 0.2, 0.3, 0.2, 0.2], [1, 5])),
        "two_by_two": model(fixed([0.1, 0.4, 0.4, 0.1], [2, 2])),
        "schema_none": model(mlp(), metadata=()),
        "schema_1": model(mlp(), metadata=(("kvx_feature_schema", "1"),)),
        "schema_3_then_2": model(mlp(), metadata=(("kvx_feature_schema", "3"), ("kvx_feature_schema", "2"))),
        "foreign_opset": model(mlp(), opsets=(("com.example.ops", 1),)),
        "ai_onnx_opset": model(mlp(), opsets=(("com.example.ops", 1), ("ai.onnx", OPSET), ("", 1))),
        "wrong_input": model(mlp(input_shape=(1, 20, 9))),
    }
    no_graph = onnx.ModelProto()
    no_graph.ir_version = 8
    no_graph.opset_import.add().version = OPSET
    entry = no_graph.metadata_props.add()
    entry.key, entry.value = "kvx_feature_schema", "2"

    external = model(mlp())
    w1 = external.graph.initializer[0]
    w1.data_location = TensorProto.EXTERNAL
    location = w1.external_data.add()
    location.key, location.value = "location", "/etc/hostname"
    w1.ClearField("raw_data")

    for name, m in models.items():
        with open(os.path.join(out, name + ".onnx"), "wb") as f:
            f.write(m.SerializeToString())
    for name, m in (("no_graph", no_graph), ("external_data", external)):
        with open(os.path.join(out, name + ".onnx"), "wb") as f:
            f.write(m.SerializeToString())


main()
