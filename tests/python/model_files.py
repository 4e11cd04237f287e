"""Models built by editing a saved model file: a subset of the trees, the
tree walk of a saved model, and multiclass models (whose layout the
prediction methods serve from a file)."""
import json
import math
import os
import subprocess
import sys

import numpy as np

import korvane

LEAF = 0xFFFFFFFF


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())


def load(doc, tmp_path, name="edited.json"):
    path = tmp_path / name
    path.write_text(json.dumps(doc))
    return korvane.KorvaneModel.load_model(str(path))


def with_trees(model, keep, tmp_path):
    """The model with only the trees whose indices are in `keep`."""
    doc = saved(model, tmp_path)
    m = doc["model"]
    m["trees"] = [m["trees"][i] for i in keep]
    if m["dart_tree_weights"]:
        m["dart_tree_weights"] = [m["dart_tree_weights"][i] for i in keep]
    return load(doc, tmp_path)


def as_multiclass(model, tmp_path, n_classes, class_base_scores, trees_per_class=1, prob_avg=False):
    doc = saved(model, tmp_path)
    m = doc["model"]
    m.update(task="multiclass", n_classes=n_classes, class_base_scores=class_base_scores,
             multiclass_trees_per_class=trees_per_class, prob_avg=prob_avg)
    return load(doc, tmp_path)


def goes_left(edges, split_bin, x, missing_left):
    if math.isnan(x):
        return missing_left
    return split_bin >= len(edges) or x <= edges[split_bin]


def walk(tree, edges, row, tau=0.0):
    """The value of a numeric tree for a row; with tau > 0 every node pulls
    its routed child's value toward its own by H / (H + tau * 2^depth)."""

    def value(n, depth):
        f = tree["split_features"][n]
        if f == LEAF:
            return tree["values"][n]
        left = goes_left(edges[f], tree["split_bins"][n], row[f], tree["missing_goes_left"][n])
        child = value(tree["left_children"][n] if left else tree["right_children"][n], depth + 1)
        if tau <= 0.0:
            return child
        h = tree["node_h_sum"][n]
        denom = h + tau * 2.0 ** min(depth, 20)
        w = h / denom if denom > 0 else 1.0
        return w * child + (1 - w) * tree["values"][n]

    return value(0, 0)


def on_one_cpu_and_all(code, tmp_path):
    """Runs `code` (argv[1]: model path to write, argv[2]: .npy path for its
    predictions) on CPU 0 alone and on every CPU; returns the two
    (model file bytes, prediction bytes)."""
    outputs = []
    for cpus in (["taskset", "-c", "0"], []):
        tag = "one" if cpus else "all"
        model_path, pred_path = tmp_path / f"cpus_{tag}.json", tmp_path / f"cpus_{tag}.npy"
        subprocess.run(cpus + [sys.executable, "-c", code, str(model_path), str(pred_path)], check=True,
                       env=dict(os.environ))
        outputs.append((model_path.read_bytes(), np.load(pred_path).tobytes()))
    return outputs


def tampered_load_error(model, tamper, tmp_path):
    """The text of the RuntimeError with which load_model refuses the model's
    file after tamper(its "model" object); checks the "deserialize model" prefix."""
    path = tmp_path / "tampered.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    tamper(doc["model"])
    path.write_text(json.dumps(doc))
    try:
        korvane.KorvaneModel.load_model(str(path))
    except RuntimeError as e:
        text = str(e)
        assert text.startswith(f"deserialize model '{path}': "), text
        return text
    raise AssertionError("the tampered file was loaded")
