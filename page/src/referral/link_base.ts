// The start of the invite link, a setting of the page build: the product's referral page on its own web domain,
// to which the referral code is appended. vite.config.ts chooses it once per build and fails the build on an
// override that would give a link other than an https address of that page.

/** The product's own referral page, used when the build names no other. */
export const DEFAULT_REFERRAL_LINK_BASE = 'https://tolmarvpn.app/r/';

/** The variable through which a build names another referral page. */
export const REFERRAL_LINK_BASE_VARIABLE = 'VITE_REFERRAL_LINK_BASE';

/**
 * The link base a build uses: the default when `override` is unset, else `override` itself when it is an https
 * address of a host, without user name, query or fragment and with no blank anywhere, that ends in "/r/".
 * Throws for any other override, an empty one included.
 */
export function referralLinkBase(override: string | undefined): string {
  if (override === undefined) return DEFAULT_REFERRAL_LINK_BASE;
  let url: URL | null = null;
  try {
    url = new URL(override);
  } catch {
    url = null;
  }
  const sound =
    url !== null &&
    !/\s/.test(override) &&
    url.protocol === 'https:' &&
    url.hostname !== '' &&
    url.username === '' &&
    url.password === '' &&
    url.search === '' &&
    url.hash === '' &&
    url.pathname.endsWith('/r/') &&
    override.endsWith('/r/');
  if (!sound) {
    throw new Error(
      `${REFERRAL_LINK_BASE_VARIABLE} must be an https address ending in /r/ (such as ${DEFAULT_REFERRAL_LINK_BASE}), ` +
        `not ${JSON.stringify(override)}`,
    );
  }
  return override;
}
