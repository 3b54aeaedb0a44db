"""Group addresses in every style users meet, and group patterns for filters.

Every ``group`` argument of the package goes through :func:`group_raw`: "1/2/3" (three-level),
"1/515" (two-level), "2563" (free) or an ``int`` raw value. Internally an address is its raw
16-bit value; :func:`group_address` gives the three-level text the package shows by default.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal, Union

GroupLike = Union[str, int]
AddressStyle = Literal["three-level", "two-level", "free"]

# (name, largest value) of each level, by the number of levels written.
_LEVELS: dict[int, tuple[tuple[str, int], ...]] = {
    1: (("address", 0xFFFF),),
    2: (("main group", 31), ("sub group", 2047)),
    3: (("main group", 31), ("middle group", 7), ("sub group", 255)),
}
_SHIFTS: dict[int, tuple[int, ...]] = {1: (0,), 2: (11, 0), 3: (11, 8, 0)}


def _level(text: str, part: str, name: str, largest: int) -> int:
    if not part or not part.isascii() or not part.isdigit():
        raise ValueError(f"invalid group address {text!r}: {name} {part!r} is not a number")
    value = int(part)
    if value > largest:
        raise ValueError(f"invalid group address {text!r}: {name} {value} is out of range 0..{largest}")
    return value


def group_raw(group: GroupLike) -> int:
    """The raw 16-bit value of a group address given in any style or as an int."""
    if isinstance(group, bool) or not isinstance(group, (str, int)):
        raise TypeError(f"a group address must be str or int, not {type(group).__name__}")
    if isinstance(group, int):
        if not 0 <= group <= 0xFFFF:
            raise ValueError(f"invalid group address {group}: raw value out of range 0..65535")
        return group
    parts = group.split("/")
    levels = _LEVELS.get(len(parts))
    if levels is None:
        raise ValueError(f"invalid group address {group!r}: expected 1/2/3, 1/515 or 2563")
    raw = 0
    for part, (name, largest), shift in zip(parts, levels, _SHIFTS[len(parts)]):
        raw |= _level(group, part, name, largest) << shift
    return raw


def group_text(raw: int, style: AddressStyle = "three-level") -> str:
    """The text of a raw group address in the given style."""
    if style == "three-level":
        return f"{raw >> 11}/{(raw >> 8) & 7}/{raw & 0xFF}"
    if style == "two-level":
        return f"{raw >> 11}/{raw & 0x7FF}"
    if style == "free":
        return str(raw)
    raise ValueError(f"unknown address style {style!r}: expected three-level, two-level or free")


def group_address(group: GroupLike) -> str:
    """A group address in any style, normalised to three-level text ("1/2/3")."""
    return group_text(group_raw(group))


@dataclass(frozen=True)
class _Pattern:
    mask: int
    value: int


def _pattern(item: GroupLike) -> _Pattern:
    if isinstance(item, str) and "*" in item:
        parts = item.split("/")
        if len(parts) not in (2, 3):
            raise ValueError(f"invalid group pattern {item!r}: '*' needs 1/2/* or 1/* form")
        mask = value = 0
        for part, (name, largest), shift in zip(parts, _LEVELS[len(parts)], _SHIFTS[len(parts)]):
            if part == "*":
                continue
            mask |= largest << shift
            value |= _level(item, part, name, largest) << shift
        return _Pattern(mask, value)
    return _Pattern(0xFFFF, group_raw(item))


class GroupFilter:
    """Addresses and patterns with ``*`` per level ("1/2/*", "1/*/5", "3/*").

    ``GroupFilter(None)`` and ``GroupFilter([])`` would differ in meaning, so an empty filter is
    refused: pass ``None`` where every group is wanted.
    """

    __slots__ = ("_exact", "_patterns")

    def __init__(self, groups: Iterable[GroupLike] | GroupLike) -> None:
        items = [groups] if isinstance(groups, (str, int)) else list(groups)
        if not items:
            raise ValueError("an empty group filter would match nothing; pass None for every group")
        exact: set[int] = set()
        patterns: list[_Pattern] = []
        for item in items:
            pattern = _pattern(item)
            if pattern.mask == 0xFFFF:
                exact.add(pattern.value)
            else:
                patterns.append(pattern)
        self._exact = frozenset(exact)
        self._patterns = tuple(patterns)

    def matches(self, group: GroupLike) -> bool:
        """Whether a group address (any style, or raw) is one this filter selects."""
        raw = group if isinstance(group, int) and not isinstance(group, bool) else group_raw(group)
        if raw in self._exact:
            return True
        return any(raw & p.mask == p.value for p in self._patterns)

    __contains__ = matches
