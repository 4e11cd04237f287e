"""A short tour of korvane."""
import inspect
import os
import tempfile

import numpy as np

import korvane

print("korvane exports:", ", ".join(korvane.__all__))
model = korvane.KorvaneModel(learning_rate=0.1, max_depth=4, task="binary")
print("model task:", model.task_name())
print("signature: KorvaneModel" + str(inspect.signature(korvane.KorvaneModel))[:100] + " ...")

# Categorical columns -> hashed keys -> out-of-fold class-posterior features.
rng = np.random.default_rng(0)
cats = rng.integers(0, 5, size=(12, 2)).astype(np.float64)
labels = rng.integers(0, 2, size=12).astype(np.int64)
keys = korvane.pcf_hash_keys(cats, [0, 1], 0)
oof, applied = korvane.pcf_posterior_oof_apply(
    keys, labels, np.arange(12, dtype=np.int64) % 3, keys[:3], 2, 2.0, [0.5, 0.5])
print("posterior features:", oof.shape, "first row:", np.round(oof[0], 3).tolist())

# Train, evaluate and predict on a synthetic binary task.
n, d = 20000, 10
x = rng.normal(size=(n, d))
logit = 1.5 * x[:, 0] - x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * x[:, 4]
y = (logit + rng.logistic(size=n) > 0).astype(np.float64)
train, valid, test = slice(0, 14000), slice(14000, 17000), slice(17000, n)
model = korvane.KorvaneModel(task="binary", learning_rate=0.1, max_depth=5, num_bins=64,
                             early_stopping_rounds=20)
model.fit(x[train], y[train], 300, eval_x=x[valid], eval_y=y[valid])
print(f"trained {model.n_trees()} trees; best round {model.best_tree_count()}, "
      f"validation log loss {min(model.val_loss_history()):.4f}")

# The whole model, trees and training bins included, is one JSON file.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo_model.json")
    model.save_model(path)
    loaded = korvane.KorvaneModel.load_model(path)
    print(f"saved and loaded {os.path.getsize(path):,} bytes; "
          f"same predictions: {np.array_equal(loaded.predict(x[test]), model.predict(x[test]))}")
    model = loaded

margin = model.predict(x[test])
accuracy = np.mean((margin > 0) == (y[test] > 0.5))
print(f"test accuracy {accuracy:.3f} on {len(margin)} rows")
