// The name ledger's fixed rules: activation heights, leases, reveal windows, the yearly name
// fee and the lapse premium. Amounts are BigInt base units.
import { zelOf } from '../base/units.js';

export const ACTIVATION_HEIGHT = 29_860;
export const V11_HEIGHT = 29_960;
export const V12_HEIGHT = 30_300;
export const V13_HEIGHT = 31_100;
export const V14_HEIGHT = 31_400;
export const V15_HEIGHT = 32_000;
export const V16_HEIGHT = 33_600;
export const V17_HEIGHT = 34_000;
export const V18_HEIGHT = 40_000;
export const V19_HEIGHT = 36_700;
export const V20_HEIGHT = 38_400;
export const V21_HEIGHT = 40_100;
export const V22_HEIGHT = 41_300;
export const V23_HEIGHT = 52_000;
export const V24_HEIGHT = 46_400;
export const V25_HEIGHT = 46_440;
export const V26_HEIGHT = 46_480;
export const V27_HEIGHT = 46_520;
export const V28_HEIGHT = 60_000;
export const V29_HEIGHT = 88_000;

export const EPOCH_LENGTH = 30;
export const NAME_YEAR_EPOCHS = 8_760;
export const GRACE_EPOCHS = 720;
// Names registered before leases began are paid through a year after the epoch of V15.
export const DEFAULT_PAID_THROUGH = Math.floor(V15_HEIGHT / EPOCH_LENGTH) + NAME_YEAR_EPOCHS;
export const RESERVATION_FREEZE = 8;
export const RESERVATION_DEADLINE = 8 + 20;
export const MAX_PENDING = 3;
export const ZERO_ADDRESS = '0x' + '0'.repeat(40);

export const epochOf = (height) => Math.floor(height / EPOCH_LENGTH);
export const revealWindow = (height) => (height < V25_HEIGHT ? 240 : 8);
export const youngWindow = (height) => (height < V27_HEIGHT ? 240 : 8);

export const paidThrough = (entry) => entry.paidThroughEpoch ?? DEFAULT_PAID_THROUGH;
export const isLapsed = (entry, epoch) => epoch > paidThrough(entry) + GRACE_EPOCHS;
export const inGrace = (entry, epoch) => epoch > paidThrough(entry) && !isLapsed(entry, epoch);

// Yearly fee by length: up to 3, 4, 5, 6 to 9, 10 or more characters.
const SCHEDULES = [
  [V24_HEIGHT, [1_500_000_000n, 1_000_000_000n, 500_000_000n, 500_000_000n, 300_000_000n]],
  [V18_HEIGHT, [670_000_000n, 670_000_000n, 300_000_000n, 300_000_000n, 300_000_000n]],
  [0, [500_000_000n, 200_000_000n, 100_000_000n, 50_000_000n, 10_000_000n]],
];

export function yearFee(name, height) {
  const n = [...String(name)].length;
  const column = n <= 3 ? 0 : n === 4 ? 1 : n === 5 ? 2 : n <= 9 ? 3 : 4;
  return SCHEDULES.find(([from]) => height >= from)[1][column];
}

// The fee to take back a name lapsed since the end of its grace: up to 20 times the yearly
// fee, falling to once over the 720 epochs after.
export function lapsePremium(name, height, entry) {
  const fee = yearFee(name, height);
  const e = epochOf(height) - (paidThrough(entry) + GRACE_EPOCHS);
  if (e >= GRACE_EPOCHS) return fee;
  return fee * (1n + (19n * BigInt(GRACE_EPOCHS - e)) / BigInt(GRACE_EPOCHS));
}

// In ZEL, as the window shows it: the fee a record mined about an epoch from now pays.
export const nameFee = (name, tip) => zelOf(yearFee(name, Number(tip) + EPOCH_LENGTH));
