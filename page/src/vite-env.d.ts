/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Always set: vite.config.ts puts in the checked override or the default (see referral/link_base.ts). */
  readonly VITE_REFERRAL_LINK_BASE: string;
}
