#!/usr/bin/python3
"""Writes a tiny hand-weighted ONNX detector with YOLO-shaped outputs.

It finds strongly coloured patches (the stand-in sensor's vehicles) by fixed colour rules; no
training. The box of a patch comes from the occupied rows and columns in a window around each
grid cell, its score from how well the cell is centred on the patch.

  make_colour_yolo.py OUT.onnx --form v5|v8 [--width 640 --height 640]

v5: three outputs (strides 8, 16, 32), each 1 x (rows*cols*3) x (5+C), raw values read with
    the anchor table and the sigmoid; only anchor 2 of stride 16 carries detections.
v8: one output 1 x (4+C) x N: centre x, centre y, width, height in input pixels, then the class
    probabilities, N cells of stride 16.
Input: 1x3xHxW (or 1xHxWx3 with --nhwc), R,G,B in [0, 1].
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Class name, then one or two rules (weights on R, G, B and a bias, positive inside the class);
# a class with two rules needs both.
CLASSES = [
    ("red", [(1.0, -1.5, -0.5, -0.35)]),
    ("blue", [(-0.5, -1.0, 1.0, -0.3)]),
    ("yellow", [(-1.0, 3.0, -3.0, -1.1)]),
    ("white", [(1.0, 1.0, 1.0, -2.25)]),
    ("orange", [(1.0, -1.0, 0.0, -0.32), (0.0, 1.0, -2.0, -0.3)]),
    ("teal", [(-3.0, 1.0, 1.0, -1.0), (0.0, 1.0, -0.5, -0.15)]),
]
GAIN = 25.0
STRIDE = 16
SCALE = 2  # the rules run on a picture of half the input's size, for speed
WINDOW = 41  # pixels of that picture around a cell centre that one patch may span
ANCHOR = (15.0, 19.0)  # stride 16, anchor 2
EPS = 1e-3
MIN_AREA = 30


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint):
        self.n += 1
        return f"{hint}_{self.n}"

    def const(self, value, hint="c"):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def op(self, op_type, inputs, hint=None, **attrs):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def conv(self, x, weight, bias, stride=1, pads=(0, 0, 0, 0)):
        w = self.const(weight, "w")
        b = self.const(bias, "b")
        k = np.asarray(weight).shape
        return self.op("Conv", [x, w, b], kernel_shape=[k[2], k[3]], strides=[stride, stride], pads=list(pads))


def build(form, width, height, nhwc=False):
    g = Graph()
    images = "images"
    if nhwc:
        images = g.op("Transpose", ["images"], perm=[0, 3, 1, 2])
    n_cls = len(CLASSES)
    # Per-rule masks, then per-class masks (product of a class's rules).
    rules = [r for _, rs in CLASSES for r in rs]
    w = np.zeros((len(rules), 3, 1, 1), np.float32)
    b = np.zeros(len(rules), np.float32)
    for i, (wr, wg, wb, bias) in enumerate(rules):
        w[i, :, 0, 0] = (GAIN * wr, GAIN * wg, GAIN * wb)
        b[i] = GAIN * bias
    small = g.op("AveragePool", [images], kernel_shape=[SCALE, SCALE], strides=[SCALE, SCALE])
    rule_masks = g.op("Sigmoid", [g.conv(small, w, b)])
    # Split the rule channels into the classes' first and second rules; a class without a second
    # rule gets a channel of ones (sigmoid of a large bias).
    first = np.zeros((n_cls, len(rules), 1, 1), np.float32)
    second = np.zeros((n_cls, len(rules), 1, 1), np.float32)
    second_bias = np.zeros(n_cls, np.float32)
    i = 0
    for c, (_, rs) in enumerate(CLASSES):
        first[c, i, 0, 0] = 1
        if len(rs) == 2:
            second[c, i + 1, 0, 0] = 1
        else:
            second_bias[c] = 1
        i += len(rs)
    m1 = g.conv(rule_masks, first, np.zeros(n_cls))
    m2 = g.conv(rule_masks, second, second_bias)
    masks = g.op("Mul", [m1, m2], "masks")  # 1 x C x H x W
    union = g.conv(masks, np.ones((1, n_cls, 1, 1)), np.zeros(1))

    half = WINDOW // 2
    cols = g.op("MaxPool", [union], kernel_shape=[WINDOW, 1], pads=[half, 0, half, 0], strides=[1, 1])
    rows = g.op("MaxPool", [union], kernel_shape=[1, WINDOW], pads=[0, half, 0, half], strides=[1, 1])

    # Window convolutions sampled at the cell centres (stride 16 input pixels, rows x cols).
    ny, nx = height // STRIDE, width // STRIDE
    step = STRIDE // SCALE
    begin = half - step // 2
    end_y = (ny - 1) * step + WINDOW - height // SCALE - begin
    end_x = (nx - 1) * step + WINDOW - width // SCALE - begin
    pads = (begin, begin, max(end_y, 0), max(end_x, 0))
    # Input-pixel offset of each window pixel's centre from the cell centre.
    offs = (SCALE * (np.arange(WINDOW, dtype=np.float32) - begin + 0.5) - STRIDE / 2).astype(np.float32)

    def window(x, kernel, channels=1):
        k = np.zeros((channels, 1, WINDOW, WINDOW), np.float32)
        k[:, 0] = kernel
        c = g.conv(x, k, np.zeros(channels), step, pads)
        if channels > 1:
            g.nodes[-1].attribute.append(helper.make_attribute("group", channels))
        return c

    row_line = np.zeros((WINDOW, WINDOW), np.float32)
    row_line[half, :] = SCALE
    row_moment = np.zeros((WINDOW, WINDOW), np.float32)
    row_moment[half, :] = offs * SCALE  # over the same SCALE-weighted count as the width
    width_px = window(cols, row_line)
    off_x = g.op("Div", [window(cols, row_moment), g.op("Add", [width_px, g.const(np.full((1, 1, 1, 1), EPS))])])
    height_px = window(rows, row_line.T)
    off_y = g.op("Div", [window(rows, row_moment.T), g.op("Add", [height_px, g.const(np.full((1, 1, 1, 1), EPS))])])

    # Which class the patch in the window is (shares of the window's coloured pixels), and
    # whether there is a patch at all (more than about MIN_AREA pixels).
    ones = np.ones((WINDOW, WINDOW), np.float32)
    mass = window(masks, ones, n_cls)  # 1 x C x ny x nx
    area = window(union, ones)
    share = g.op("Div", [mass, g.op("Add", [area, g.const(np.full((1, 1, 1, 1), EPS))])])
    present = g.op("Sigmoid", [g.conv(area, np.full((1, 1, 1, 1), 0.5), np.full(1, -0.5 * MIN_AREA / SCALE**2))])
    # Centredness 1 / (1 + 2 d^2 / s^2), d the distance from the cell centre to the patch centre:
    # at least 0.5 for the cell holding the centre, low where the window holds only part of a patch.
    d2 = g.op("Add", [g.op("Mul", [off_x, off_x]), g.op("Mul", [off_y, off_y])])
    centred = g.op("Reciprocal", [g.conv(d2, np.full((1, 1, 1, 1), 2.0 / STRIDE**2), np.ones(1))])
    centred = g.op("Mul", [centred, present])

    if form == "v8":
        gx = (np.arange(nx, dtype=np.float32) + 0.5) * STRIDE
        gy = (np.arange(ny, dtype=np.float32) + 0.5) * STRIDE
        cx = g.op("Add", [off_x, g.const(np.broadcast_to(gx, (ny, nx)).reshape(1, 1, ny, nx))])
        cy = g.op("Add", [off_y, g.const(np.broadcast_to(gy[:, None], (ny, nx)).reshape(1, 1, ny, nx))])
        scores = g.op("Mul", [share, g.op("Concat", [centred] * n_cls, axis=1)])
        out = g.op("Concat", [cx, cy, width_px, height_px, scores], axis=1)
        out = g.op("Reshape", [out, g.const_int([1, 4 + n_cls, ny * nx])], "output0")
        outputs = [(out, [1, 4 + n_cls, ny * nx])]
    else:
        def logit(q):
            q = g.op("Clip", [q], min=1e-4, max=1 - 1e-4)
            one_minus = g.conv(q, np.full((1, 1, 1, 1), -1.0), np.ones(1))
            return g.op("Log", [g.op("Div", [q, one_minus])])

        def sig_inv_sqrt(size, anchor):
            # (2 sigmoid(t))^2 x anchor = size
            ratio = g.conv(size, np.full((1, 1, 1, 1), 1.0 / anchor), np.zeros(1))
            q = g.conv(g.op("Sqrt", [g.op("Relu", [ratio])]), np.full((1, 1, 1, 1), 0.5), np.zeros(1))
            return logit(q)

        tx = logit(g.conv(off_x, np.full((1, 1, 1, 1), 0.5 / STRIDE), np.full(1, 0.5)))
        ty = logit(g.conv(off_y, np.full((1, 1, 1, 1), 0.5 / STRIDE), np.full(1, 0.5)))
        tw = sig_inv_sqrt(width_px, ANCHOR[0])
        th = sig_inv_sqrt(height_px, ANCHOR[1])
        obj = logit(centred)
        cls = g.conv(share, np.eye(n_cls, dtype=np.float32).reshape(n_cls, n_cls, 1, 1) * 12.0, np.full(n_cls, -6.0))
        per = 5 + n_cls
        # Anchors 0 and 1 of this level say nothing: objectness far below any cut.
        quiet = g.conv(tx, np.zeros((per, 1, 1, 1)), np.array([0, 0, 0, 0, -50] + [0] * n_cls, np.float32))
        level1 = g.op("Concat", [quiet, quiet, tx, ty, tw, th, obj, cls], axis=1)
        outputs = []
        for level, stride in enumerate((8, 16, 32)):
            ly, lx = height // stride, width // stride
            if level == 1:
                t = level1
            else:
                k = np.zeros((3 * per, 3, stride, stride), np.float32)
                bias = np.tile(np.array([0, 0, 0, 0, -50] + [0] * n_cls, np.float32), 3)
                t = g.conv(images, k, bias, stride)
            t = g.op("Transpose", [t], perm=[0, 2, 3, 1])
            t = g.op("Reshape", [t, g.const_int([1, ly * lx * 3, per])], f"output{level}")
            outputs.append((t, [1, ly * lx * 3, per]))

    graph = helper.make_graph(
        g.nodes,
        "colour_yolo_" + form,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, height, width, 3] if nhwc else [1, 3, height, width])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in outputs],
        g.inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def const_int(self, value, hint="s"):
    name = self.name(hint)
    self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.int64), name))
    return name


Graph.const_int = const_int

if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--form", choices=["v5", "v8"], required=True)
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=640)
    p.add_argument("--nhwc", action="store_true", help="input laid out 1 x H x W x 3")
    p.add_argument("--classes", action="store_true", help="print the class names, one a line")
    a = p.parse_args()
    onnx.save(build(a.form, a.width, a.height, a.nhwc), a.out)
    if a.classes:
        print("\n".join(name for name, _ in CLASSES))
