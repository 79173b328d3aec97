// Amounts of the network's coin: exact BigInt base units in memory, ZEL only for showing.
export const BASE_UNITS = 100_000_000n;

// ZEL for showing: exact BigInt base units become a decimal number.
export const zelOf = (units) => Number(units / BASE_UNITS) + Number(units % BASE_UNITS) / 1e8;

// ZEL as a plain decimal text, exact at any size: 250100000n -> "2.501".
export function zelText(units) {
  const neg = units < 0n;
  const u = neg ? -units : units;
  const frac = (u % BASE_UNITS).toString().padStart(8, '0').replace(/0+$/, '');
  return (neg ? '-' : '') + (u / BASE_UNITS).toString() + (frac ? '.' + frac : '');
}

export const maxOf = (a, b) => (a > b ? a : b);
export const minOf = (a, b) => (a < b ? a : b);
