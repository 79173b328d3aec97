// Key backups: the text a person copies out and pastes back in.
import { strip0x } from '../base/bytes.js';
import { classicSigner } from './signatures.js';
import { NetError } from '../base/errors.js';

const BACKUP_REFUSAL =
  "That isn't a key backup: it's 128 hex characters, or 64 if it was copied before letters got their new lock.";

export function backupOf(wallet) {
  const key = strip0x(wallet.key).toLowerCase();
  return wallet.secret ? key + strip0x(wallet.secret).toLowerCase() : key;
}

export function readBackup(text) {
  let t = String(text).replace(/\s+/g, '');
  if (t.startsWith('0x') || t.startsWith('0X')) t = t.slice(2);
  t = t.toLowerCase();
  if (!/^[0-9a-f]+$/.test(t) || (t.length !== 64 && t.length !== 128)) throw new NetError('BAD_BACKUP', BACKUP_REFUSAL);
  const key = '0x' + t.slice(0, 64);
  let address;
  try {
    address = classicSigner(key).address;
  } catch {
    throw new NetError('BAD_BACKUP', BACKUP_REFUSAL);
  }
  return { key, address, secret: t.length === 128 ? '0x' + t.slice(64) : null };
}

export const addressOf = (text) => readBackup(text).address;
