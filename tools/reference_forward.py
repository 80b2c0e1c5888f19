#!/usr/bin/python3
"""An independent reference for the engine's sentence encoder: reads a model folder with numpy
(its own safetensors reader), tokenizes with the SentencePiece Python module and runs the
BERT forward pass in float64, then writes one mean-pooled vector per text as JSON.

The tests compare the C++ encoder with these vectors, so nothing here shares code with it.

Usage: /usr/bin/python3 tools/reference_forward.py MODEL_DIR TEXTS_JSON OUT_JSON
TEXTS_JSON is a JSON list of strings; OUT_JSON gets {"texts": [...], "ids": [[...], ...],
"vectors": [[...], ...]}: each text's token ids and vector.
"""

import json
import math
import os
import struct
import sys

import numpy as np
import sentencepiece as spm


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (header_len,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + header_len])
    body = data[8 + header_len:]
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__" or info["dtype"] != "F32":
            continue
        begin, end = info["data_offsets"]
        array = np.frombuffer(body[begin:end], dtype="<f4").reshape(info["shape"])
        tensors[name.removeprefix("bert.")] = array.astype(np.float64)
    return tensors


def token_ids(processor, text, max_length):
    # XLM-R ids: <s>=0, <pad>=1, </s>=2, <unk>=3, every other piece its SentencePiece id + 1.
    ids = [3 if i == processor.unk_id() else i + 1 for i in processor.encode(text)]
    return [0] + ids[:max_length - 2] + [2]


def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def encode(t, config, ids):
    h = config["hidden_size"]
    heads = config["num_attention_heads"]
    d = h // heads
    eps = config["layer_norm_eps"]
    n = len(ids)
    x = (t["embeddings.word_embeddings.weight"][ids]
         + t["embeddings.position_embeddings.weight"][:n]
         + t["embeddings.token_type_embeddings.weight"][0])
    x = layer_norm(x, t["embeddings.LayerNorm.weight"], t["embeddings.LayerNorm.bias"], eps)

    def linear(v, name):
        return v @ t[name + ".weight"].T + t[name + ".bias"]

    for layer in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{layer}."
        q = linear(x, p + "attention.self.query").reshape(n, heads, d).transpose(1, 0, 2)
        k = linear(x, p + "attention.self.key").reshape(n, heads, d).transpose(1, 0, 2)
        v = linear(x, p + "attention.self.value").reshape(n, heads, d).transpose(1, 0, 2)
        scores = q @ k.transpose(0, 2, 1) / math.sqrt(d)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        context = (scores @ v).transpose(1, 0, 2).reshape(n, h)
        x = layer_norm(linear(context, p + "attention.output.dense") + x,
                       t[p + "attention.output.LayerNorm.weight"],
                       t[p + "attention.output.LayerNorm.bias"], eps)
        inner = gelu(linear(x, p + "intermediate.dense"))
        x = layer_norm(linear(inner, p + "output.dense") + x, t[p + "output.LayerNorm.weight"],
                       t[p + "output.LayerNorm.bias"], eps)
    return x.mean(axis=0)


def main():
    model_dir, texts_path, out_path = sys.argv[1:4]
    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    with open(os.path.join(model_dir, "sentence_bert_config.json"), encoding="utf-8") as f:
        max_length = min(json.load(f)["max_seq_length"], config["max_position_embeddings"])
    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    tensors = read_safetensors(os.path.join(model_dir, "model.safetensors"))
    processor = spm.SentencePieceProcessor(
        model_file=os.path.join(model_dir, "sentencepiece.bpe.model"))
    ids = [token_ids(processor, text, max_length) for text in texts]
    vectors = [encode(tensors, config, one).tolist() for one in ids]
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"texts": texts, "ids": ids, "vectors": vectors}, f)


if __name__ == "__main__":
    sys.exit(main())
