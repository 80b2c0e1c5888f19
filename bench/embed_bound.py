#!/usr/bin/env python3
"""The encoder's speed bound from one reading of the embedding kit's `gemm_onednn`.

`gemm_onednn` times the products of one layer for 32 texts of 128 tokens (4,096 rows; attention
as 384 batched head products). A layer can run no faster than its six products at the medians
measured, so 32 / (12 layers x their sum) is the most texts per second the machine allows for
full batches, before any other work. int8 runs its four dense products as u8 x s8 and attention
in bf16 where the reading has bf16 products, else in fp32.

Usage: gemm_onednn THREADS [SECONDS] | python3 bench/embed_bound.py   (or log files; several
readings in one log are reported one by one)
"""
import re
import sys

LAYERS = 12
TEXTS = 32
LINE = re.compile(r"^(\S+)\s+(\w+)\s+M=.*\(median\s+([\d.]+) ms\)")

# The (type, shape) of each product of a layer, as the encoder runs it in each precision: in bf16
# Q/K/V and the GELU rows are bf16, the residual products and attention scores fp32.
BF16_ATTENTION = [("bf16->f32", "attn_QK"), ("bf16->bf16", "attn_PV")]
F32_ATTENTION = [("f32", "attn_QK"), ("f32", "attn_PV")]
PRODUCTS = {
    "fp32": [("f32", s) for s in ("qkv_fused", "proj", "ffn_up", "ffn_down")] + F32_ATTENTION,
    "bf16": [("bf16->bf16", "qkv_fused"), ("bf16->f32", "proj"), ("bf16->bf16", "ffn_up"),
             ("bf16->f32", "ffn_down")] + BF16_ATTENTION,
    "int8": [("u8s8->s32", s) for s in ("qkv_fused", "proj", "ffn_up", "ffn_down")],
}


def readings(text):
    """[{(type, shape): median ms}, ...]: a shape seen again starts the next reading."""
    found = [{}]
    for line in text.splitlines():
        match = LINE.match(line)
        if match:
            key = (match.group(1), match.group(2))
            if key in found[-1]:
                found.append({})
            found[-1][key] = float(match.group(3))
    return [reading for reading in found if reading]


def bound(found, products):
    """Texts/s at the measured medians, or None when the reading lacks a product."""
    if any(product not in found for product in products):
        return None
    layer_ms = sum(found[product] for product in products)
    return TEXTS / (LAYERS * layer_ms / 1000.0)


def report(name, found):
    # int8 runs attention in bf16 where the CPU has bf16 products, else in fp32.
    has_bf16 = all(product in found for product in BF16_ATTENTION)
    int8 = PRODUCTS["int8"] + (BF16_ATTENTION if has_bf16 else F32_ATTENTION)
    parts = []
    for label, products in (("fp32", PRODUCTS["fp32"]), ("bf16", PRODUCTS["bf16"]),
                            ("int8", int8)):
        value = bound(found, products)
        if value is not None:
            parts.append(f"{label} {value:.1f}")
    print(f"{name}: bound texts/s (full 32x128 batches): " + ", ".join(parts))


def main():
    sources = [(path, open(path, encoding="utf-8").read()) for path in sys.argv[1:]]
    for name, text in sources or [("stdin", sys.stdin.read())]:
        found = readings(text)
        if not found:
            sys.exit(f"{name}: no gemm_onednn result lines")
        for number, reading in enumerate(found, 1):
            report(f"{name} #{number}", reading)


if __name__ == "__main__":
    main()
