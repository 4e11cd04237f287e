"""A short tour of korvane."""
import numpy as np

import korvane

print("korvane exports:", ", ".join(korvane.__all__))
model = korvane.KorvaneModel(learning_rate=0.1, max_depth=4, task="binary")
print("model task:", model.task_name())
print("signature:", korvane.KorvaneModel.__doc__.split("\n")[0][:100] + " ...")

# Categorical columns -> hashed keys -> out-of-fold class-posterior features.
rng = np.random.default_rng(0)
cats = rng.integers(0, 5, size=(12, 2)).astype(np.float64)
labels = rng.integers(0, 2, size=12).astype(np.int64)
keys = korvane.pcf_hash_keys(cats, [0, 1], 0)
oof, applied = korvane.pcf_posterior_oof_apply(
    keys, labels, np.arange(12, dtype=np.int64) % 3, keys[:3], 2, 2.0, [0.5, 0.5])
print("posterior features:", oof.shape, "first row:", np.round(oof[0], 3).tolist())
