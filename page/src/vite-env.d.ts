/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Always set: vite.config.ts puts in the checked override or the default (see referral/link_base.ts). */
  readonly VITE_REFERRAL_LINK_BASE: string;
}

declare module 'virtual:flag-drawings' {
  /** A flag of the country-flag set by its name ("PT", "GB_ENG"): its view box and the markup inside its svg. */
  export function flagDrawing(name: string): readonly [viewBox: string, markup: string] | undefined;
}
