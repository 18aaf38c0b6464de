# Writes two files with torch.save of Debian's python3-torch:
# torch_saved_state.bin, a plain dict (the top level libtorch reads) in every storage type the reader
# accepts, with a transposed view, a view at an offset into a shared storage,
# a 0-d tensor, an empty tensor and a layer's tensors (libtorch reads it too);
# torch_module_state.bin, a module's state dict with its _metadata and an
# nn.Parameter beside it.
#   PYTHONPATH=<python3-torch dist-packages> python3 make_torch_saved_state.py
import torch

torch.manual_seed(7)
base = torch.arange(24, dtype=torch.float32).reshape(4, 6) / 7.0
shared = torch.randn(10)
layer = torch.nn.Conv1d(3, 2, kernel_size=5)
state = {}
state["plain.f32"] = torch.randn(2, 3, 4)
state["half.f16"] = torch.randn(5, 3).half()
state["brain.bf16"] = torch.randn(7).bfloat16()
state["view.transposed"] = base.t()
state["view.offset"] = shared[3:8]
state["view.whole"] = shared
state["scalar"] = torch.tensor(2.5)
state["empty"] = torch.zeros(0, 3)
for name, tensor in layer.state_dict().items():
    state["conv." + name] = tensor
torch.save(state, "torch_saved_state.bin")

module_state = torch.nn.Conv1d(2, 2, kernel_size=1).state_dict()
module_state["param"] = torch.nn.Parameter(torch.tensor([0.5, -1.5, 2.0]))
torch.save(module_state, "torch_module_state.bin")
