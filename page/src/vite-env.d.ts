/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_REFERRAL_LINK_BASE?: string;
}
