"""Stand-ins for the T5 grammar model: a Unigram tokenizer.json trained with Debian's
sentencepiece (which also writes the oracle ids), an encoder and decoders with the real
input/output names.

The encoder's hidden state is the one-hot row of each input token, so the copy decoder
(logits at position i = hidden state i) writes the input back, ending with the </s> the
tokenizer appends. Other decoders script a model that never ends and one with no positions.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np
from tmlib import F32, I64, const, main, model, node, value, writes_itself

CORPUS = """the quick brown fox jumps over the lazy dog
she go to the store yesterday and buy some apples
i has a cat and a dog at home
we was happy to see you at the party
this sentence have a grammar error in it
they is going to the park on sunday morning
he dont like green eggs and ham
the weather are nice today so we walk outside
can you help me with my homework please
my brother and me went fishing last week
""" * 4

SENTENCES = ["she go to the store", "the quick brown fox", "i has a cat",
             "  we was happy  ", "zebra xylophone", ""]

_state = {}


def train():
    """Trains once per run; returns (vocab [(piece, score)], oracle {text: ids})."""
    if "vocab" in _state:
        return _state["vocab"], _state["oracle"]
    with tempfile.TemporaryDirectory() as d:
        corpus = os.path.join(d, "corpus.txt")
        open(corpus, "w").write(CORPUS)
        prefix = os.path.join(d, "m")
        subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}",
                        "--model_type=unigram", "--vocab_size=120", "--hard_vocab_limit=false", "--pad_id=0",
                        "--eos_id=1", "--unk_id=2", "--bos_id=-1",
                        "--normalization_rule_name=identity", "--minloglevel=2"],
                       check=True, capture_output=True)
        out = subprocess.run(["spm_export_vocab", f"--model={prefix}.model"], check=True,
                             capture_output=True, text=True).stdout
        vocab = []
        for line in out.splitlines():
            piece, score = line.split("\t")
            vocab.append((piece, float(score)))
        oracle = {}
        for s in SENTENCES:
            r = subprocess.run(["spm_encode", f"--model={prefix}.model", "--output_format=id"],
                               input=s + "\n", check=True, capture_output=True, text=True)
            oracle[s] = [int(x) for x in r.stdout.split()] + [1]  # post-processor adds </s>
    _state["vocab"], _state["oracle"] = vocab, oracle
    return vocab, oracle


def vocab_size():
    return len(train()[0])


@writes_itself
def tokenizer(path):
    vocab, _ = train()
    meta = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
            "prepend_scheme": "always", "split": True}
    added = [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, c in ((0, "<pad>"), (1, "</s>"), (2, "<unk>"))]
    doc = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, meta]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": meta,
        "model": {"type": "Unigram", "unk_id": 2, "vocab": [[p, s] for p, s in vocab],
                  "byte_fallback": False},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


@writes_itself
def oracle(path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(train()[1], f)


def encoder():
    v = vocab_size()
    return model("encoder", [
        node("Gather", ["eye", "input_ids"], ["onehot"], axis=0),
        node("Cast", ["attention_mask"], ["maskf"], to=F32),
        node("Unsqueeze", ["maskf", "last_axis"], ["mask3"]),
        node("Mul", ["onehot", "mask3"], ["last_hidden_state"]),
    ], [value("input_ids", I64, [1, "n"]), value("attention_mask", I64, [1, "n"])],
        [value("last_hidden_state", F32, [1, "n", v])],
        [const("eye", np.eye(v, dtype=np.float32)), const("last_axis", np.array([2], np.int64))])


DEC_INPUTS = [value("input_ids", I64, [1, "t"]), value("encoder_attention_mask", I64, [1, "n"]),
              value("encoder_hidden_states", F32, [1, "n", None])]


def decoder_copy():
    v = vocab_size()
    return model("decoder", [
        node("Shape", ["input_ids"], ["ids_shape"]),
        node("Slice", ["ids_shape", "one", "two"], ["t"]),
        node("Slice", ["encoder_hidden_states", "zero", "t", "one"], ["logits"]),
    ], DEC_INPUTS, [value("logits", F32, [1, "t", v])],
        [const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64)),
         const("two", np.array([2], np.int64))])


def decoder_constant(row, name):
    v = len(row)
    return model(name, [
        node("Shape", ["input_ids"], ["ids_shape"]),
        node("Concat", ["ids_shape", "vdim"], ["out_shape"], axis=0),
        node("Expand", ["row", "out_shape"], ["logits"]),
    ], DEC_INPUTS, [value("logits", F32, [1, "t", v])],
        [const("row", np.asarray(row, np.float32)), const("vdim", np.array([v], np.int64))])


def decoder_never_ends():
    row = np.zeros(vocab_size(), np.float32)
    row[5] = 3.0  # always the same ordinary piece, never </s>
    return decoder_constant(row, "never_ends")


def decoder_nan():
    row = np.zeros(vocab_size(), np.float32)
    row[7] = np.nan
    return decoder_constant(row, "nan")


def decoder_no_positions():
    v = vocab_size()
    return model("no_positions", [
        node("Slice", ["encoder_hidden_states", "zero", "zero", "one"], ["logits"]),
    ], DEC_INPUTS, [value("logits", F32, [1, 0, v])],
        [const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64))])


if __name__ == "__main__":
    main({
        "t5/tokenizer.json": tokenizer,
        "t5/oracle.json": oracle,
        "t5/encoder_model_quantized.onnx": encoder,
        "t5/init_decoder_model_quantized.onnx": decoder_copy,
        "t5/decoder_never_ends.onnx": decoder_never_ends,
        "t5/decoder_nan.onnx": decoder_nan,
        "t5/decoder_no_positions.onnx": decoder_no_positions,
    })
