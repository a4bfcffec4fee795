// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import config from '../../vite.config';
import { DEFAULT_REFERRAL_LINK_BASE, referralLinkBase } from './link_base';

describe('referral link base', () => {
  it('defaults to the referral page on the product domain that the services and the app identifier use', () => {
    expect(DEFAULT_REFERRAL_LINK_BASE).toBe('https://tolmarvpn.app/r/');
    expect(referralLinkBase(undefined)).toBe(DEFAULT_REFERRAL_LINK_BASE);
  });

  it.each(['https://tolmarvpn.app/r/', 'https://invite.example.org/r/', 'https://example.org:8443/friends/r/'])(
    'takes the override %s as it is',
    (override) => {
      expect(referralLinkBase(override)).toBe(override);
    },
  );

  it.each([
    ['empty', ''],
    ['a blank', ' '],
    ['plain http', 'http://tolmarvpn.app/r/'],
    ['no scheme', 'tolmarvpn.app/r/'],
    ['another scheme', 'ftp://tolmarvpn.app/r/'],
    ['no /r/ at the end', 'https://tolmarvpn.app/r'],
    ['the bare domain', 'https://tolmarvpn.app/'],
    ['a query after /r/', 'https://tolmarvpn.app/r/?code='],
    ['a fragment ending in /r/', 'https://tolmarvpn.app/#/r/'],
    ['a user name', 'https://someone@tolmarvpn.app/r/'],
    ['a leading blank', ' https://tolmarvpn.app/r/'],
    ['a blank inside', 'https://tolmarvpn.app/my r/'],
    ['no host', 'https:///r/'],
  ])('refuses an override with %s', (_name, override) => {
    expect(() => referralLinkBase(override)).toThrow(/VITE_REFERRAL_LINK_BASE must be an https address ending in \/r\//);
  });
});

describe('page build configuration', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });
  const load = () => {
    if (typeof config !== 'function') throw new Error('the configuration is not chosen per build');
    return config({ mode: 'production', command: 'build' });
  };
  const linkBaseOf = async () => ((await load()).define ?? {})['import.meta.env.VITE_REFERRAL_LINK_BASE'];

  it('fails on an unsound override, an empty one included', () => {
    for (const override of ['', 'http://tolmarvpn.app/r/', 'https://tolmarvpn.app/']) {
      vi.stubEnv('VITE_REFERRAL_LINK_BASE', override);
      expect(load, JSON.stringify(override)).toThrow(/VITE_REFERRAL_LINK_BASE/);
    }
  });

  it('builds the chosen link base into the page', async () => {
    vi.stubEnv('VITE_REFERRAL_LINK_BASE', undefined);
    expect(await linkBaseOf()).toBe(JSON.stringify(DEFAULT_REFERRAL_LINK_BASE));
    vi.stubEnv('VITE_REFERRAL_LINK_BASE', 'https://invite.example.org/r/');
    expect(await linkBaseOf()).toBe(JSON.stringify('https://invite.example.org/r/'));
  });
});
