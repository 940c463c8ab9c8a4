"""Case mapping as the native text rules define it: one code point at a time, so without
str.lower's final-sigma rule (a capital sigma always lowers to σ)."""


def lower(text: str) -> str:
    return "".join(ch.lower() for ch in text)
