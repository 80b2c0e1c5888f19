#!/usr/bin/python3
"""Writes a random sentence-embedding model in the folder layout of the engine's real model
(config.json, model.safetensors, sentencepiece.bpe.model, sentence_bert_config.json,
modules.json, 1_Pooling/config.json), so that tests and benchmarks load it through the real
loading code without downloading anything.

The tokenizer is a SentencePiece model trained here on a few KB of multilingual text and code.
The default model is tiny (hidden 32, 2 layers, 4 heads); --full-size writes the real shapes
(hidden 384, 12 layers, 12 heads, intermediate 1536, vocabulary 250037) with random weights.

Usage: /usr/bin/python3 tools/make_tiny_model.py OUT_DIR [--full-size] [--seed N]
Needs Debian's python3-numpy and python3-sentencepiece.
"""

import argparse
import io
import json
import os
import struct
import sys

import numpy as np
import sentencepiece as spm

# A few KB of text in several scripts, prose and code, so that the tokenizer has pieces for
# every language the tests embed.
CORPUS = """\
The engine selects the most relevant parts of a project for a prompt.
Relevance is the cosine similarity between the prompt's vector and each chunk's vector.
A function that reads a file, splits it into lines and counts the words in each line.
Please refactor this module so that the parser and the writer live in separate files.
Why does the test fail only when the cache is cold? Let us look at the start-up order.
Bu fonksiyon dosyayı okur, satırlara böler ve her satırdaki kelimeleri sayar.
Lütfen bu modülü yeniden düzenle; ayrıştırıcı ve yazıcı ayrı dosyalarda dursun.
Önbellek soğukken test neden başarısız oluyor? Başlangıç sırasına bakalım.
Diese Funktion liest eine Datei, teilt sie in Zeilen und zählt die Wörter jeder Zeile.
Bitte überarbeite dieses Modul, damit Parser und Schreiber getrennt sind.
Cette fonction lit un fichier, le découpe en lignes et compte les mots de chaque ligne.
Esta función lee un archivo, lo divide en líneas y cuenta las palabras de cada línea.
Эта функция читает файл, делит его на строки и считает слова в каждой строке.
Пожалуйста, перепиши этот модуль так, чтобы парсер и писатель были в разных файлах.
这个函数读取文件，把它分成行，并统计每一行的单词数。
请重构这个模块，让解析器和写入器放在不同的文件里。
この関数はファイルを読み込み、行に分割して、各行の単語を数えます。
このモジュールをリファクタリングして、パーサーとライターを別のファイルに分けてください。
هذه الدالة تقرأ ملفا وتقسمه إلى أسطر وتعد الكلمات في كل سطر.
Αυτή η συνάρτηση διαβάζει ένα αρχείο και μετρά τις λέξεις κάθε γραμμής.
def count_words(path):
    with open(path, encoding="utf-8") as f:
        return [len(line.split()) for line in f]

int count_words(const std::string& line) {
  std::istringstream in(line);
  return static_cast<int>(std::distance(std::istream_iterator<std::string>(in), {}));
}

function countWords(text) { return text.split(/\\s+/).filter(Boolean).length; }

fn count_words(line: &str) -> usize { line.split_whitespace().count() }

SELECT path, COUNT(*) AS words FROM chunks GROUP BY path ORDER BY words DESC;
"""

TINY = dict(hidden=32, layers=2, heads=4, intermediate=64, max_positions=42, max_seq_length=40,
            pieces=400)
FULL = dict(hidden=384, layers=12, heads=12, intermediate=1536, max_positions=512,
            max_seq_length=128, pieces=400, vocab_size=250037)


def train_tokenizer(out_dir, pieces):
    # The real tokenizer's special ids: <unk>=0, <s>=1, </s>=2 and no <pad> piece; the engine
    # shifts every id by one to make room for <pad>, as the real model's vocabulary does.
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(CORPUS.splitlines() * 4), model_writer=model,
        vocab_size=pieces, model_type="unigram", character_coverage=1.0,
        hard_vocab_limit=False, unk_id=0, bos_id=1, eos_id=2, pad_id=-1,
        normalization_rule_name="nmt_nfkc", minloglevel=2)
    data = model.getvalue()
    with open(os.path.join(out_dir, "sentencepiece.bpe.model"), "wb") as f:
        f.write(data)
    return spm.SentencePieceProcessor(model_proto=data).get_piece_size()


def write_safetensors(path, tensors):
    # Tensors sorted by name, data in the same order, header padded with spaces to 8 bytes, as
    # the real file is written.
    header = {"__metadata__": {"format": "pt"}}
    offset = 0
    names = sorted(tensors)
    for name in names:
        array = tensors[name]
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.int64): "I64"}[array.dtype]
        header[name] = {"dtype": dtype, "shape": list(array.shape),
                        "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for name in names:
            array = tensors[name]
            f.write(np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<")).tobytes())


def random_weights(rng, dims, vocab_size):
    h, inter = dims["hidden"], dims["intermediate"]
    t = {}

    def normal(scale, shape):
        return rng.normal(0.0, scale, shape).astype(np.float32)

    def linear(name, out_features, in_features):
        t[name + ".weight"] = normal(in_features ** -0.5, (out_features, in_features))
        t[name + ".bias"] = normal(0.1, out_features)

    def layer_norm(name):
        t[name + ".weight"] = 1.0 + normal(0.1, h)
        t[name + ".bias"] = normal(0.1, h)

    t["embeddings.word_embeddings.weight"] = normal(1.0, (vocab_size, h))
    t["embeddings.position_embeddings.weight"] = normal(0.5, (dims["max_positions"], h))
    t["embeddings.token_type_embeddings.weight"] = normal(0.5, (2, h))
    t["embeddings.position_ids"] = np.arange(dims["max_positions"], dtype=np.int64)[None, :]
    layer_norm("embeddings.LayerNorm")
    for n in range(dims["layers"]):
        p = f"encoder.layer.{n}."
        for part in ("query", "key", "value"):
            linear(p + "attention.self." + part, h, h)
        linear(p + "attention.output.dense", h, h)
        layer_norm(p + "attention.output.LayerNorm")
        linear(p + "intermediate.dense", inter, h)
        linear(p + "output.dense", h, inter)
        layer_norm(p + "output.LayerNorm")
    linear("pooler.dense", h, h)
    return t


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--full-size", action="store_true", help="the real shapes, random weights")
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()
    dims = FULL if args.full_size else TINY
    os.makedirs(os.path.join(args.out_dir, "1_Pooling"), exist_ok=True)

    pieces = train_tokenizer(args.out_dir, dims["pieces"])
    # Shifted SentencePiece ids reach `pieces`; the real vocabulary also ends with <mask>.
    vocab_size = dims.get("vocab_size", pieces + 2)
    rng = np.random.default_rng(args.seed)
    write_safetensors(os.path.join(args.out_dir, "model.safetensors"),
                      random_weights(rng, dims, vocab_size))

    write_json(os.path.join(args.out_dir, "config.json"), {
        "architectures": ["BertModel"],
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1,
        "hidden_size": dims["hidden"],
        "initializer_range": 0.02,
        "intermediate_size": dims["intermediate"],
        "layer_norm_eps": 1e-12,
        "max_position_embeddings": dims["max_positions"],
        "model_type": "bert",
        "num_attention_heads": dims["heads"],
        "num_hidden_layers": dims["layers"],
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "type_vocab_size": 2,
        "use_cache": True,
        "vocab_size": vocab_size,
    })
    write_json(os.path.join(args.out_dir, "sentence_bert_config.json"),
               {"max_seq_length": dims["max_seq_length"], "do_lower_case": False})
    write_json(os.path.join(args.out_dir, "modules.json"), [
        {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
        {"idx": 1, "name": "1", "path": "1_Pooling",
         "type": "sentence_transformers.models.Pooling"},
    ])
    write_json(os.path.join(args.out_dir, "1_Pooling", "config.json"), {
        "word_embedding_dimension": dims["hidden"],
        "pooling_mode_cls_token": False,
        "pooling_mode_mean_tokens": True,
        "pooling_mode_max_tokens": False,
        "pooling_mode_mean_sqrt_len_tokens": False,
    })


if __name__ == "__main__":
    sys.exit(main())
