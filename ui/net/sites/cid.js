// The site address (CID) rule: a CIDv1 in lower-case base32, `b` and 50 to 100 characters of
// a-z and 2-7. Where an address also has to be one host label it holds at most 63 characters.
// Pure: every module that checks an address, and the windows through the client, use these.

export const CID_RULE = /^b[a-z2-7]{50,100}$/;
// Typed into the main window: an optional ipfs://, one host label's worth, an optional "/".
const TYPED_SITE = /^(?:ipfs:\/\/)?(b[a-z2-7]{50,61})\/?$/;
const IPFS = 'ipfs://';

export const isCid = (text) => typeof text === 'string' && CID_RULE.test(text);

// The CID of an "ipfs://<cid>" text (a name's site, a keep record's uri), else null.
export function cidOfIpfs(text) {
  if (typeof text !== 'string' || !text.startsWith(IPFS)) return null;
  const cid = text.slice(IPFS.length);
  return isCid(cid) ? cid : null;
}

// The CID of a site address typed by the person, else null.
export function typedSite(text) {
  const m = typeof text === 'string' ? TYPED_SITE.exec(text) : null;
  return m ? m[1] : null;
}
