/// <reference types="vite/client" />

declare const __QN_FAKE_BRIDGE__: boolean;
declare const __QN_SHARE_LINK__: string;
declare const __QN_CONTACT_EMAIL__: string;
