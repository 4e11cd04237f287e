"""A short tour of korvane."""
import korvane

print("korvane exports:", ", ".join(korvane.__all__))
model = korvane.KorvaneModel(learning_rate=0.1, max_depth=4, task="binary")
print("model task:", model.task_name())
print("signature:", korvane.KorvaneModel.__doc__.split("\n")[0][:100] + " ...")
