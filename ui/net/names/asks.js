// The main window's asks for names: commit, reveal, finalize, renew, point at a site and show
// as. Each record is the name ledger's canonical text under its domain, with its hash.
import { hexBytes } from '../base/bytes.js';
import { proposeAsk } from '../chain/propose.js';
import { isCid } from '../sites/cid.js';
import { makeRecord, nameCommit, RECORD_DOMAIN } from './records.js';
import { finalizeSafety } from './replay.js';
import { EPOCH_LENGTH, ZERO_ADDRESS, yearFee } from './rules.js';
import { defaultNetwork } from '../base/settings.js';
import { NetError, refusal } from '../base/errors.js';

function recordAsk(fields, tip, pay = null) {
  const { uri, payloadHash } = makeRecord(fields);
  const ask = proposeAsk(RECORD_DOMAIN, uri, tip, { payloadHash: hexBytes(payloadHash) });
  return pay ? { ...ask, pay } : ask;
}

// The yearly fee to the name service, at the height the record is likely mined at.
function feeTo(name, tip, net) {
  if (!net.treasury) throw new NetError('NO_TREASURY', "This copy of Quorvel doesn't know where the name service takes its fees.");
  return { to: String(net.treasury).toLowerCase(), value: yearFee(name, Number(tip) + EPOCH_LENGTH) };
}

export const commitAsk = (name, salt, owner, tip) => recordAsk({ t: 'ncommit', commit: nameCommit(name, salt, owner) }, tip);

export const revealAsk = (name, salt, tip) => recordAsk({ t: 'name', name, salt }, tip);

export function finalizeAsk(name, salt, reservation, me, commitHeight, tip, net = defaultNetwork) {
  const safety = finalizeSafety(reservation, me, commitHeight, tip);
  if (!safety.safe) throw refusal('FINALIZE_UNSAFE', safety.reason);
  return recordAsk({ t: 'nfinalize', name, salt }, tip, feeTo(name, tip, net));
}

export const renewAsk = (name, tip, net = defaultNetwork) => recordAsk({ t: 'nrenew', name }, tip, feeTo(name, tip, net));

export function pointAsk(name, profile, cid, tip) {
  if (!isCid(cid)) throw new NetError('BAD_CID', "That isn't a site's address.");
  return recordAsk({ t: 'nprofile', name, p: { ...(profile ?? {}), contenthash: 'ipfs://' + cid } }, tip);
}

// Shown as the first of the key's names that points to it: point this one at the address, and
// clear the address of every one that points to it and comes before.
export function showAsAsks(name, address, names, tip) {
  const at = names.findIndex((n) => n.name === name);
  if (at < 0) throw new NetError('NOT_HELD', "That isn't a name this key holds.");
  const asks = [];
  if (!names[at].own) asks.push(recordAsk({ t: 'nset', name, addr: String(address).toLowerCase() }, tip));
  for (const n of names.slice(0, at)) if (n.own) asks.push(recordAsk({ t: 'nset', name: n.name, addr: ZERO_ADDRESS }, tip));
  return asks;
}
